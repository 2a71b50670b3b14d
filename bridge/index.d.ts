/** States an activation reports, in the order they can arrive. */
export type ActivationState = 'awaiting-approval' | 'completed' | 'reboot-required' | 'error';

/**
 * Called on the JavaScript thread, never before `activate` has returned.
 * "awaiting-approval" may come first; exactly one of the others ends the
 * activation ("error" carries the platform's description as the message).
 */
export type ActivationCallback = (state: ActivationState, message: string) => void;

/**
 * Asks the system to install or update the camera extension.
 * @throws TypeError "A status callback is required." unless called with exactly one function.
 * @throws Error "Activation must run once on the app main thread." off the main thread or while one is in flight.
 * @throws Error "Activation requires the signed Orvanta app." outside the host app bundle.
 * @throws Error "Cannot create activation callback." if Node-API cannot make the callback.
 */
export function activate(callback: ActivationCallback): undefined;

/** Where the host application's bundle lies; empty strings when unknown. */
export function hostInfo(): { bundlePath: string; bundleIdentifier: string };
