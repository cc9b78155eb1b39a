// The vellix-web-flasher module: flash a Vellix bootloader device over WebHID.

export const VENDOR_ID: 0x04d8;
export const PRODUCT_ID: 0x003c;
/** The filters for navigator.hid.requestDevice. */
export const FILTERS: ReadonlyArray<{ vendorId: number; productId: number }>;

export interface FileInfo {
  ok: boolean;
  /** Set when the file is another kind of file (ELF, S-records, ...): the flasher's sentence. */
  refusal?: string;
  errorCount: number;
  errors: Array<{ line: number; reason: string }>;
  hints: string[];
  fileRecords: number;
  records: number;
  dataBytes: number;
  crc32: string;
  runs: Array<{ first: string; last: string }>;
}

/** The engine: the flasher's file check, send plan and session machine in WebAssembly. */
export interface Engine {
  readonly maxFileBytes: number;
  /** Checks the whole file and keeps it for the next flash. */
  load(bytes: Uint8Array, name?: string): FileInfo;
}

export function loadEngine(): Promise<Engine>;

/** The engine's check; throws UpdateError (kind 'file') unless the file can be flashed. */
export function checkFile(engine: Engine, bytes: Uint8Array, name: string): FileInfo;

export interface Progress {
  phase: 'erase' | 'record' | 'version' | 'jump' | null;
  stopping: boolean;
  waitLeftMs: number | null;
  records: number;
  totalRecords: number;
  dataBytes: number;
  totalBytes: number;
  elapsedMs: number;
}

/** How a flash stopped: 'done' on success; 'busy' when another tab holds the device. */
export type StopWord = 'done' | 'refused' | 'gone' | 'timeout' | 'cancelled' | 'transfer' | 'busy';
/** How a flash ended, in the words `vellix flash --all` and `station` give a board. */
export type ResultWord = 'passed' | 'refused' | 'failed' | 'vanished' | 'stopped' | 'not accessible';
/** Why, as the flasher's --json names it; null for a flash that passed. */
export type CauseWord = 'refused' | 'no_reply' | 'transfer_failed' | 'unplugged' | 'stopped' | 'not_accessible';

/** The one table from a report's stop (and 'started': flashed, the start failed) to the flasher's words. */
export const OUTCOMES: Readonly<Record<StopWord | 'started', { result: ResultWord; cause: CauseWord | null }>>;

export interface Report {
  ok: boolean;
  stop: StopWord;
  /** update() and the element: the flasher's words for the outcome (OUTCOMES). */
  result?: ResultWord;
  cause?: CauseWord | null;
  acknowledged: number;
  dataBytes: number;
  erased?: boolean;
  version?: string | null;
  failedRecord?: number | null;
  lastAcknowledged?: number | null;
  detail?: string | null;
  /** update() only: the application was started. */
  started?: boolean;
}

export interface FlashOptions {
  /** Aborting stops the flash between two exchanges. */
  signal?: AbortSignal;
  onProgress?: (p: Progress) => void;
}

/** Erases and flashes the file last loaded into the engine; the device must be open. */
export function flash(engine: Engine, device: HIDDevice, options?: FlashOptions): Promise<Report>;
/** Starts the application. */
export function start(engine: Engine, device: HIDDevice): Promise<{ ok: boolean; detail: string | null }>;
/** Opens the device, flashes the loaded file and starts the application, holding the one-tab lock. */
export function update(engine: Engine, device: HIDDevice, options?: FlashOptions): Promise<Report>;
/** Runs fn holding the device's lock of this origin; false when another tab holds it. */
export function withDevice(device: HIDDevice, fn: () => Promise<void>): Promise<boolean>;
/** A failed report in the user's words. */
export function failureWords(report: Report, recordLabel: (index: number) => string): { title: string; advice: string };

export interface Manifest {
  product: string;
  version: string;
  /** Absolute: resolved against the manifest's URL. */
  firmware: string;
  /** Lower-case hexadecimal. */
  sha256: string;
  notes: string;
  url: string;
}

export class UpdateError extends Error {
  readonly kind: 'manifest' | 'fetch' | 'sha256' | 'file' | 'origin';
  /** What the user can do next. */
  readonly advice: string;
}

/** The manifest's URL resolved against base; throws UpdateError unless it is of base's origin. */
export function manifestUrl(asked: string | null, base: string): URL;
export function parseManifest(text: string, url: string | URL): Manifest;
export function readManifest(url: string | URL): Promise<Manifest>;
/** Fetches the firmware, checks its SHA-256 and the whole file, and leaves it loaded in the engine. */
export function fetchFirmware(engine: Engine, manifest: Manifest): Promise<{ name: string; size: number; sha256: string; info: FileInfo }>;
export function sha256Hex(bytes: BufferSource): Promise<string>;

/** <vellix-update manifest="manifest.json">: the update page in one tag. */
export interface VellixUpdateElement extends HTMLElement {
  addEventListener(type: 'vellix-done', listener: (e: CustomEvent<Report>) => void): void;
  addEventListener(type: 'vellix-progress', listener: (e: CustomEvent<Progress>) => void): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject): void;
}

declare global {
  interface HTMLElementTagNameMap {
    'vellix-update': VellixUpdateElement;
  }
}
