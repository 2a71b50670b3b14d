// Every export of orvanta-bridge through require, as a CommonJS host uses it.
import bridge = require('orvanta-bridge');
import { activate, hostInfo, status, deactivate, openCamera, CameraProducer, FRAME_BYTES, WIDTH, HEIGHT } from 'orvanta-bridge';
import type { ActivationResult, Frame, OrvantaError, RelayStatus } from 'orvanta-bridge';

export async function host(signal: AbortSignal): Promise<number> {
  const result: ActivationResult = await activate({ signal, onStatus: (state, message) => console.log(state, message) });
  const info: { bundlePath: string; bundleIdentifier: string } = hostInfo();
  const now: RelayStatus = await status({ relayPath: info.bundlePath, signal });
  const removed: string = await deactivate({ signal, onStatus: (state: string) => console.log(state) });
  const camera: CameraProducer = new bridge.CameraProducer({ fps: 30 });
  const other: CameraProducer = openCamera();
  camera.on('status', (line: RelayStatus) => console.log(line.state, line.message));
  camera.on('error', (error: Error) => console.log((error as OrvantaError).code));
  const frame: Frame = Buffer.alloc(FRAME_BYTES);
  camera.write(new Uint8Array(WIDTH * HEIGHT * 4), (error) => console.log(error?.message));
  await camera.send(frame);
  const tick: number = await camera.sleepUntilNextFrame();
  console.log(result, now.deviceName, removed, tick, HEIGHT, other instanceof CameraProducer);
  return camera.close();
}
