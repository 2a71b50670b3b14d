'use strict';
// npm pack: puts the built addon into the package (build/orvanta-bridge.node),
// from ORVANTA_BUILD_DIR or the repository's build/default.
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const build = process.env.ORVANTA_BUILD_DIR ?? path.join(root, '..', 'build', 'default');
const source = path.join(build, 'lib', 'orvanta-bridge.node');
if (!fs.existsSync(source)) {
  console.error(`prepack: ${source} is missing; build first (cmake --build --preset default) or set ORVANTA_BUILD_DIR`);
  process.exit(1);
}
fs.mkdirSync(path.join(root, 'build'), { recursive: true });
fs.copyFileSync(source, path.join(root, 'build', 'orvanta-bridge.node'));
console.error(`prepack: packed ${source}`);
