// The ES module entry: the same objects as the CommonJS one, as named exports.
import { createRequire } from 'node:module';

const bridge = createRequire(import.meta.url)('./index.js');

export const {
  activate, hostInfo, status, deactivate, openCamera, CameraProducer, FRAME_BYTES, WIDTH, HEIGHT,
} = bridge;
export default bridge;
