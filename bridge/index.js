'use strict';
// Loads the native addon: from the host app's bundle when this runs inside
// Orvanta.app (Contents/Resources/orvanta-bridge.node), else from the build.
const fs = require('node:fs');
const path = require('node:path');

function candidates() {
  const contents = path.resolve(path.dirname(process.execPath), '..');
  return [
    path.join(contents, 'Resources', 'orvanta-bridge.node'),
    path.join(__dirname, 'orvanta-bridge.node'),
    path.join(__dirname, '..', 'build', 'default', 'lib', 'orvanta-bridge.node'),
  ];
}

const found = candidates().find((candidate) => fs.existsSync(candidate));
if (!found) throw new Error('orvanta-bridge.node was not found; build it with scripts/test.sh or scripts/demo.sh');
module.exports = require(found);
