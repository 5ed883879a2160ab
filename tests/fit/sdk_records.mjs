// Prints, as JSON, the record messages that the official FIT SDK's Decoder reads
// from a file, with raw stored values (no scale, no date conversion).
//   node tests/fit/sdk_records.mjs FILE
import { Decoder, Stream } from "@garmin/fitsdk";
import * as fs from "node:fs";

const stream = Stream.fromBuffer(fs.readFileSync(process.argv[2]));
const { messages, errors } = new Decoder(stream).read({
    applyScaleAndOffset: false,
    expandSubFields: false,
    expandComponents: false,
    convertTypesToStrings: false,
    convertDateTimesToDates: false,
    mergeHeartRates: false,
});
const records = (messages.recordMesgs ?? []).map((r) => ({
    timestamp: r.timestamp ?? null,
    depth: r.depth ?? null,
    temperature: r.temperature ?? null,
    heart_rate: r.heartRate ?? null,
}));
process.stdout.write(JSON.stringify({ records, errors: errors.map((e) => e.message) }));
