// Prints, as JSON, the record messages that the official FIT SDK's Decoder reads
// from a file, with raw stored values.
//   node tests/fit/sdk_records.mjs FILE
import * as fs from "node:fs";
import { decodeRaw } from "./sdk_raw.mjs";

const { messages, errors } = decodeRaw(fs.readFileSync(process.argv[2]));
const records = (messages.recordMesgs ?? []).map((r) => ({
    timestamp: r.timestamp ?? null,
    depth: r.depth ?? null,
    temperature: r.temperature ?? null,
    heart_rate: r.heartRate ?? null,
}));
process.stdout.write(JSON.stringify({ records, errors: errors.map((e) => e.message) }));
