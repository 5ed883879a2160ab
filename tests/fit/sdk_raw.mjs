// Decodes FIT bytes with the official FIT SDK's Decoder, keeping raw stored
// values: no scale or offset, no date conversion, no expanded components.
import { Decoder, Stream } from "@garmin/fitsdk";

export function decodeRaw(bytes) {
    return new Decoder(Stream.fromBuffer(bytes)).read({
        applyScaleAndOffset: false,
        expandSubFields: false,
        expandComponents: false,
        convertTypesToStrings: false,
        convertDateTimesToDates: false,
        mergeHeartRates: false,
    });
}
