// Test app bundles whose executable is this node (a hard link, else a copy),
// with the testing addon, the relay and the extension laid out as in
// Orvanta.app. Outside test/: node --test runs every script there.
import fs from 'node:fs';
import path from 'node:path';

export const hostIdentifier = 'com.orvanta.desktop';
export const extensionIdentifier = 'com.orvanta.desktop.camera';

const plist = (entries) => `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
${Object.entries(entries).map(([key, value]) => `<key>${key}</key><string>${value}</string>`).join('\n')}
</dict></plist>
`;

export function makeApp(build, root, { name = 'Orvanta', identifier = hostIdentifier, extensionVersion = '1.0.0' } = {}) {
  const app = path.join(root, `${name}.app`);
  const macos = path.join(app, 'Contents', 'MacOS');
  fs.mkdirSync(macos, { recursive: true });
  fs.mkdirSync(path.join(app, 'Contents', 'Resources'), { recursive: true });
  fs.writeFileSync(path.join(app, 'Contents', 'Info.plist'), plist({ CFBundleIdentifier: identifier, CFBundleExecutable: 'node' }));
  const node = path.join(macos, 'node');
  try { fs.linkSync(process.execPath, node); } catch { fs.copyFileSync(process.execPath, node); fs.chmodSync(node, 0o755); }
  fs.copyFileSync(path.join(build, 'bin', 'orvanta-relay'), path.join(macos, 'orvanta-relay'));
  fs.chmodSync(path.join(macos, 'orvanta-relay'), 0o755);
  fs.copyFileSync(path.join(build, 'lib', 'orvanta-bridge-testing.node'), path.join(app, 'Contents', 'Resources', 'orvanta-bridge.node'));
  const extension = path.join(app, 'Contents', 'Library', 'SystemExtensions', `${extensionIdentifier}.systemextension`, 'Contents');
  fs.mkdirSync(path.join(extension, 'MacOS'), { recursive: true });
  fs.copyFileSync(path.join(build, 'bin', 'orvanta-lens'), path.join(extension, 'MacOS', 'orvanta-lens'));
  fs.chmodSync(path.join(extension, 'MacOS', 'orvanta-lens'), 0o755);
  fs.writeFileSync(path.join(extension, 'Info.plist'), plist({
    CFBundleIdentifier: extensionIdentifier, CFBundleExecutable: 'orvanta-lens', CFBundleVersion: extensionVersion,
  }));
  return { app, node, addon: path.join(app, 'Contents', 'Resources', 'orvanta-bridge.node') };
}
