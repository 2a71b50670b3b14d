// Every export of orvanta-bridge through import, as an ES module host uses it.
import bridge, { activate, hostInfo, status, deactivate, openCamera, CameraProducer, FRAME_BYTES, WIDTH, HEIGHT }
  from 'orvanta-bridge';
import type { ActivationResult, Frame, OrvantaError, RelayStatus } from 'orvanta-bridge';

export async function host(signal: AbortSignal): Promise<number> {
  const result: ActivationResult = await activate({ signal, onStatus: (state, message) => console.log(state, message) });
  const info: { bundlePath: string; bundleIdentifier: string } = hostInfo();
  const now: RelayStatus = await status({ relayPath: info.bundlePath, signal });
  const removed: string = await deactivate({ signal, onStatus: (state: string) => console.log(state) });
  const camera: CameraProducer = openCamera({ fps: 30 });
  camera.on('status', (line: RelayStatus) => console.log(line.state, line.message));
  camera.on('error', (error: Error) => console.log((error as OrvantaError).code));
  const frame: Frame = new Uint8ClampedArray(FRAME_BYTES);
  camera.write(Buffer.alloc(WIDTH * HEIGHT * 4));
  await camera.send(frame);
  const tick: number = await camera.sleepUntilNextFrame();
  console.log(result, now.deviceName, removed, tick, bridge.FRAME_BYTES);
  return camera.close();
}
