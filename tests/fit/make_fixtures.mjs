// Writes the FIT fixtures of the FIT and Garmin tests with the official FIT SDK's
// Encoder (npm @garmin/fitsdk).
//
//   node tests/fit/make_fixtures.mjs                 the small fixtures into tests/fixtures/fit/
//   node tests/fit/make_fixtures.mjs --large PATH MB a dive file of at least MB megabytes
//
// Depths are given in metres (the SDK applies the profile's scale of 1000).
import { Encoder, Profile, CrcCalculator } from "@garmin/fitsdk";
import * as fs from "node:fs";
import * as path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const fixtures = path.join(here, "..", "fixtures", "fit");

// FIT time of the first record: 2024-11-10 19:33:20 UTC.
export const START = 1_100_000_000;
const Mesg = Profile.MesgNum;

function fileId(encoder) {
    encoder.onMesg(Mesg.FILE_ID, { type: "activity", manufacturer: "development", product: 1, timeCreated: START });
}

// Depths in millimetres, one per second: down at 1 m/s to the peak, up at 1 m/s to the surface.
function diveProfile(peakMm) {
    const depths = [];
    const steps = Math.floor(peakMm / 1000);
    for (let i = 1; i <= steps; i++) depths.push(i * 1000);
    depths.push(peakMm);
    for (let i = steps; i >= 0; i--) depths.push(i * 1000);
    return depths;
}

// Records for a session: `surface` seconds at 0 mm before each dive, then the dives.
function recordsFor(peaks, { surface = 5, extra = {} } = {}) {
    const records = [];
    let t = START;
    for (const peak of peaks) {
        for (let i = 0; i < surface; i++) records.push({ timestamp: t++, depth: 0 });
        for (const depth of diveProfile(peak)) records.push({ timestamp: t++, depth });
    }
    for (let i = 0; i < surface; i++) records.push({ timestamp: t++, depth: 0 });
    return records.map((r, i) => ({
        timestamp: r.timestamp,
        depth: r.depth / 1000,
        temperature: 24 - Math.min(Math.floor(r.depth / 5000), 6),
        heartRate: 50 + (i % 40),
        ...extra,
    }));
}

function writeRecords(encoder, records) {
    for (const record of records) encoder.onMesg(Mesg.RECORD, record);
}

function closeActivity(encoder, last, { offset = 3600, sportName, profileName } = {}) {
    if (sportName !== undefined) encoder.onMesg(Mesg.SPORT, { sport: 53, subSport: 0, name: sportName });
    if (profileName !== undefined) {
        encoder.onMesg(Mesg.SESSION, { timestamp: last, startTime: START, sport: 53, sportProfileName: profileName });
    }
    encoder.onMesg(Mesg.ACTIVITY, { timestamp: last, localTimestamp: last + offset, numSessions: 1, type: "manual" });
}

function write(name, bytes) {
    fs.mkdirSync(fixtures, { recursive: true });
    fs.writeFileSync(path.join(fixtures, name), bytes);
}

// Several breath-hold dives in one file: 12.345 m, 20 m, a 0.7 m dip that is no dive, 8 m.
function breathHoldDives() {
    const encoder = new Encoder();
    fileId(encoder);
    const records = recordsFor([12345, 20000, 700, 8000]);
    writeRecords(encoder, records);
    closeActivity(encoder, records.at(-1).timestamp, { sportName: "CWT Bi-fin" });
    return encoder.close();
}

// One dive per discipline, named through the sport or the session.
function disciplines() {
    const cases = {
        "discipline_cnf.fit": { sportName: "No Fins" },
        "discipline_cwt_bi.fit": { sportName: "   ", profileName: "CWT Bi-fin" },
        "discipline_cwt.fit": { sportName: "Monofin" },
        "discipline_fim.fit": { profileName: "Free Immersion" },
        "discipline_none.fit": { sportName: "Apnea", profileName: "FIM" },
    };
    for (const [name, names] of Object.entries(cases)) {
        const encoder = new Encoder();
        fileId(encoder);
        const records = recordsFor([10000]);
        writeRecords(encoder, records);
        closeActivity(encoder, records.at(-1).timestamp, { offset: -18000, ...names });
        write(name, encoder.close());
    }
}

// Records that carry a developer field.
function developerFields() {
    const developerDataIdMesg = { mesgNum: Mesg.DEVELOPER_DATA_ID, developerDataIndex: 0, applicationVersion: 1 };
    const fieldDescriptionMesg = {
        mesgNum: Mesg.FIELD_DESCRIPTION, developerDataIndex: 0, fieldDefinitionNumber: 0,
        fitBaseTypeId: 0x84, fieldName: "breath_hold_s", units: "s",
    };
    const encoder = new Encoder({ fieldDescriptions: { 0: { developerDataIdMesg, fieldDescriptionMesg } } });
    fileId(encoder);
    encoder.writeMesg(developerDataIdMesg);
    encoder.writeMesg(fieldDescriptionMesg);
    const records = recordsFor([15000, 6000]);
    records.forEach((record, i) => encoder.onMesg(Mesg.RECORD, { ...record, developerFields: { 0: i } }));
    closeActivity(encoder, records.at(-1).timestamp, { sportName: "FIM" });
    return encoder.close();
}

// A running activity: a sport message the head check rejects, records without depth.
function running() {
    const encoder = new Encoder();
    fileId(encoder);
    encoder.onMesg(Mesg.SPORT, { sport: "running", subSport: 0, name: "Run" });
    for (let i = 0; i < 30; i++) encoder.onMesg(Mesg.RECORD, { timestamp: START + i, heartRate: 120 + i, distance: i * 3 });
    encoder.onMesg(Mesg.ACTIVITY, { timestamp: START + 30, localTimestamp: START + 30, numSessions: 1, type: "manual" });
    return encoder.close();
}

// The SDK's Encoder writes no compressed timestamp headers, so this file is laid out by
// hand: one full record, then records whose time is only the header's 5-bit offset.
function compressedTimestamps() {
    const bytes = [];
    const u16 = (v) => bytes.push(v & 0xff, (v >> 8) & 0xff);
    const u32 = (v) => { u16(v & 0xffff); u16(v >>> 16); };
    // Definition, local 0: record with timestamp (253, uint32) and depth (92, uint32).
    bytes.push(0x40, 0, 0); u16(20); bytes.push(2, 253, 4, 0x86, 92, 4, 0x86);
    // Definition, local 1: record with depth only.
    bytes.push(0x41, 0, 0); u16(20); bytes.push(1, 92, 4, 0x86);
    const first = START + 30; // low five bits: 30
    bytes.push(0x00); u32(first); u32(0);
    const depths = [1000, 2500, 3000, 2500, 1000, 0, 0];
    depths.forEach((depth, i) => {
        const time = first + 1 + i;
        bytes.push(0x80 | (1 << 5) | (time & 0x1f)); u32(depth);
    });
    const header = [14, 0x20]; // header size, protocol version 2.0
    const out = [...header, 0x08, 0x08, 0, 0, 0, 0, ...Buffer.from(".FIT"), 0, 0];
    out[4] = bytes.length & 0xff; out[5] = (bytes.length >> 8) & 0xff;
    const headerCrc = CrcCalculator.calculateCRC(Uint8Array.from(out), 0, 12);
    out[12] = headerCrc & 0xff; out[13] = headerCrc >> 8;
    const file = Uint8Array.from([...out, ...bytes, 0, 0]);
    const crc = CrcCalculator.calculateCRC(file, 0, file.length - 2);
    file[file.length - 2] = crc & 0xff; file[file.length - 1] = crc >> 8;
    return file;
}

// A dive file of at least `megabytes` MB: breath-hold dives with full watch-like records.
export function largeDiveFile(megabytes) {
    const encoder = new Encoder();
    fileId(encoder);
    encoder.onMesg(Mesg.SPORT, { sport: 53, subSport: 0, name: "CWT" });
    const target = megabytes * 1_000_000;
    let written = 0;
    let t = START;
    let lat = 521000000;
    for (let dive = 0; written < target; dive++) {
        const peak = 5000 + ((dive * 7919) % 60000);
        const depths = [...Array(30).fill(0), ...diveProfile(peak)];
        for (const depth of depths) {
            encoder.onMesg(Mesg.RECORD, {
                timestamp: t++, depth: depth / 1000, temperature: 20, heartRate: 60 + (t % 50),
                positionLat: lat++, positionLong: 45000000, distance: 10.5, enhancedSpeed: 0.5,
                enhancedAltitude: 0, n2Load: 10, cnsLoad: 2, absolutePressure: 101325 + depth * 10,
            });
            written += 36; // a little under the 38 bytes of one such record message
        }
    }
    encoder.onMesg(Mesg.ACTIVITY, { timestamp: t, localTimestamp: t + 3600, numSessions: 1, type: "manual" });
    return encoder.close();
}

if (process.argv[2] === "--large") {
    const [target, megabytes] = process.argv.slice(3);
    fs.writeFileSync(target, largeDiveFile(Number(megabytes)));
} else {
    const full = breathHoldDives();
    write("breath_hold_dives.fit", full);
    write("truncated.fit", full.slice(0, Math.floor(full.length * 0.6)));
    disciplines();
    write("developer_fields.fit", developerFields());
    write("running.fit", running());
    write("compressed_timestamps.fit", compressedTimestamps());
}
