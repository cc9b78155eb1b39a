// The module's face: the engine, the driver and the update flow above, as
// the pages use them; importing it defines <vellix-update>.
export const VENDOR_ID = VellixHid.VENDOR_ID;
export const PRODUCT_ID = VellixHid.PRODUCT_ID;
export const FILTERS = VellixHid.FILTERS;
export const loadEngine = VellixHid.loadEngine;
export const flash = VellixHid.flash;
export const start = VellixHid.start;
export const { UpdateError, OUTCOMES, checkFile, manifestUrl, parseManifest, readManifest, fetchFirmware, sha256Hex, update,
  failureWords, withDevice } = VellixWeb;
