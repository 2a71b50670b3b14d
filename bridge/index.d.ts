// The types name Node's Buffer, Writable and ChildProcess: a TypeScript host
// needs @types/node (an optional peer dependency: npm install -D @types/node).
/// <reference types="node" />
import { Writable } from 'node:stream';
import { ChildProcess } from 'node:child_process';

/** States an activation reports, in the order they can arrive. */
export type ActivationState = 'awaiting-approval' | 'completed' | 'reboot-required' | 'error';

/** What a successful activation ends with. */
export type ActivationResult = 'completed' | 'reboot-required';

/** Called on the JavaScript thread with every status, "awaiting-approval" included. */
export type StatusCallback = (state: string, message: string) => void;

/** An Error carrying a machine-readable cause. */
export interface OrvantaError extends Error {
  /**
   * ERR_ORVANTA_DENIED, ERR_ORVANTA_CANCELED, ERR_ORVANTA_NOT_INSTALLED,
   * ERR_ORVANTA_REQUEST_FAILED (a failed request: activate(), or deactivate()
   * whose relay exited 1); ERR_ORVANTA_NOT_IN_BUNDLE, ERR_ORVANTA_RELAY_USAGE
   * (status() or deactivate() whose relay exited 2: outside the .app bundle,
   * or a usage error; ERR_ORVANTA_NOT_IN_BUNDLE also when no relay was found
   * in the host's bundle nor the installed one, the message naming where); ERR_ORVANTA_NO_DEVICE, ERR_ORVANTA_NO_SINK,
   * ERR_ORVANTA_BAD_FRAME, ERR_ORVANTA_NO_FRAME_BUFFER (the camera stream's
   * relay exited 2..5); ERR_ORVANTA_RELAY_EXIT (any other exit),
   * ERR_ORVANTA_RELAY_KILLED; ABORT_ERR (an AbortSignal stopped the waiting).
   */
  code: string;
  exitCode?: number | null;
  signal?: string | null;
  /** For the camera stream: the frames the relay dropped, when it said so before failing. */
  dropped?: number | null;
}

/** One line the relay prints. */
export interface RelayStatus {
  state: string;
  deviceName: string;
  message: string;
}

export interface ActivateOptions {
  /** Stops the waiting (rejects with code ABORT_ERR); the request itself goes on. */
  signal?: AbortSignal;
  /** Sees every status. If it throws, the promise rejects with what it threw. */
  onStatus?: (state: ActivationState, message: string) => void;
}

/**
 * Asks the system to install or update the camera extension. Keeps the
 * process alive until it settles. Resolves with the final state; rejects with
 * an OrvantaError whose message is the system's description on "error".
 * The addon's refusals reject unchanged: TypeError or Error with
 * "Activation must run once on the app main thread." (off the main thread or
 * while one is in flight) or "Activation requires the signed Orvanta app.".
 */
export function activate(options?: ActivateOptions): Promise<ActivationResult>;

/**
 * Where the host application's bundle lies. Outside a bundle (a plain `node`),
 * `bundlePath` is the directory of the running executable and
 * `bundleIdentifier` is empty, as the platform's main bundle is.
 */
export function hostInfo(): { bundlePath: string; bundleIdentifier: string };

export interface RelayOptions {
  signal?: AbortSignal;
  /**
   * Defaults to the host bundle's Contents/MacOS/orvanta-relay, else the
   * installed bundle's (/usr/lib/orvanta/Orvanta.app).
   */
  relayPath?: string;
}

/** Whether the camera enumerates ("ready" or "not-installed"). */
export function status(options?: RelayOptions): Promise<RelayStatus>;

/** Asks the system to remove the camera extension; resolves with the relay's final state. */
export function deactivate(options?: RelayOptions & { onStatus?: StatusCallback }): Promise<string>;

export type Frame = Buffer | Uint8Array | Uint8ClampedArray;

export interface OpenCameraOptions {
  /**
   * Defaults to the host bundle's Contents/MacOS/orvanta-relay, else the
   * installed bundle's (/usr/lib/orvanta/Orvanta.app).
   */
  relayPath?: string;
  /** The pace of sleepUntilNextFrame(); 30 by default. */
  fps?: number;
}

/**
 * Streams 1280 x 720 RGBA frames into the camera through `orvanta-relay
 * stream`. What write() takes is a byte stream of frames, in chunks of any
 * size (so `pipeline(fs.createReadStream(file), openCamera())` works); each
 * whole frame goes to the relay, and a stream that ends inside a frame fails
 * with a RangeError (code ERR_ORVANTA_FRAME_SIZE) without sending its rest.
 * send() takes one frame: another size rejects with that RangeError before
 * anything reaches the relay. A frame within one chunk is not copied: do not
 * change it until send() resolved or write()'s callback ran, which is when
 * the relay's pipe has it. A relay that fails errors the stream with the
 * cause it named as the message, the code, and the frames it dropped.
 */
export class CameraProducer extends Writable {
  /**
   * Starts `orvanta-relay stream`, in a process group of its own so a Ctrl-C
   * reaches only the host. Throws an OrvantaError (ERR_ORVANTA_NOT_IN_BUNDLE)
   * when no relay is given and none is found.
   */
  constructor(options?: OpenCameraOptions);
  readonly fps: number;
  /** The running `orvanta-relay stream`. */
  readonly relay: ChildProcess;
  /** The relay's dropped-frame count, once it has stopped. */
  readonly dropped: number | null;
  readonly lastStatus: RelayStatus | null;
  write(bytes: Frame, callback?: (error?: Error | null) => void): boolean;
  write(bytes: Frame, encoding: BufferEncoding, callback?: (error?: Error | null) => void): boolean;
  /**
   * Resolves once the relay's pipe has taken the whole frame, so the caller
   * may then draw the next frame into the same buffer; nothing is copied.
   * After the relay failed, rejects with the stream's error (its code says
   * why).
   */
  send(frame: Frame): Promise<void>;
  /** Waits for the next deadline start + k/fps, skipping those already past; resolves with k. */
  sleepUntilNextFrame(): Promise<number>;
  /** Ends the stream; resolves with the frames the relay dropped. */
  close(): Promise<number>;
  on(event: 'status', listener: (status: RelayStatus) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'status', listener: (status: RelayStatus) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
}

export function openCamera(options?: OpenCameraOptions): CameraProducer;

/** Bytes in one frame: 1280 * 720 * 4. */
export const FRAME_BYTES: number;
export const WIDTH: number;
export const HEIGHT: number;
