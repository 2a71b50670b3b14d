// orvanta-relay's exit codes, as docs/protocol.md lists them.
#pragma once

namespace orvanta::relay {

enum ExitCode : int {
  exitDone = 0,          // also `status` when the camera does not enumerate
  exitFailed = 1,        // --self-test failed, or an extension request failed
  exitUsage = 2,         // usage error; activate/deactivate outside an .app bundle; `stream` without the device
  exitNoSink = 3,        // `stream`: the service refused us, no sink stream, no queue, the sink cannot be started, or the camera went away
  exitBadInput = 4,      // `stream`: a bad or torn header, or a torn payload
  exitNoFrameBuffer = 5, // `stream`: a frame buffer cannot be made
};

}  // namespace orvanta::relay
