// Times the official FIT SDK's Decoder on one file and prints, as JSON, the
// decode time in milliseconds, the number of record messages and the memory
// the decoded messages hold.
//   node --expose-gc tests/fit/sdk_decode.mjs FILE
import * as fs from "node:fs";
import { performance } from "node:perf_hooks";
import { decodeRaw } from "./sdk_raw.mjs";

const bytes = fs.readFileSync(process.argv[2]);
globalThis.gc?.();
const heapBefore = process.memoryUsage().heapUsed;
const started = performance.now();
const { messages, errors } = decodeRaw(bytes);
const ms = performance.now() - started;
globalThis.gc?.();
const heapAfter = process.memoryUsage().heapUsed;
process.stdout.write(JSON.stringify({
    ms,
    records: messages.recordMesgs?.length ?? 0,
    heap_bytes: heapAfter - heapBefore,
    rss_bytes: process.memoryUsage().rss,
    errors: errors.map((e) => e.message),
}));
