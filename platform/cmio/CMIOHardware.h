// The camera object model as every process sees it, shaped like CoreMediaIO's
// C interface: the system object lists the devices of every running provider
// of this user; devices have a UID, a name and streams by scope; a client
// copies a stream's buffer queue and starts and stops the stream.
//
// Object identifiers are per process and stable while the object lives.
// A provider that goes away and comes back with the same device UID is
// reattached: the device and stream IDs and the queues handed out stay
// valid, and streams this process had started are started again. Until it
// is back, or the outage bound (10 s) has passed, the device is alive.
// Thread rule: every function from any thread; all may block (they talk to
// the providers, each answer bounded by a timeout).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "platform/coremedia/CoreMedia.h"

using UInt32 = uint32_t;
using UInt64 = uint64_t;
using CMIOObjectID = uint32_t;
using CMIODeviceID = CMIOObjectID;
using CMIOStreamID = CMIOObjectID;
using CMIOObjectPropertySelector = uint32_t;
using CMIOObjectPropertyScope = uint32_t;
using CMIOObjectPropertyElement = uint32_t;

struct CMIOObjectPropertyAddress {
  CMIOObjectPropertySelector mSelector;
  CMIOObjectPropertyScope mScope;
  CMIOObjectPropertyElement mElement;
};

inline constexpr CMIOObjectID kCMIOObjectUnknown = 0;
inline constexpr CMIOObjectID kCMIOObjectSystemObject = 1;

inline constexpr CMIOObjectPropertySelector kCMIOHardwarePropertyDevices = 0x64657623;  // 'dev#'
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyDeviceUID = 0x75696420;  // 'uid '
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyStreams = 0x73746D23;    // 'stm#'
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyName = 0x6C6E616D;       // 'lnam'
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyDirection = 0x73646972;  // 'sdir'
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyDeviceIsRunningSomewhere = 0x676F6E65;  // 'gone'
// UInt32: 0 once the device's provider has been away longer than the outage bound.
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyDeviceIsAlive = 0x6C69766E;  // 'livn'

// Linux addition, on the system object: why the camera service turned this
// process away at the last device listing (one CFStringRef the caller owns,
// such as "too many connections (the camera service serves 32)"), when a
// provider serves but refused the connection; kCMIOHardwareUnknownPropertyError
// when none did. So a client can tell a busy camera from one not installed.
inline constexpr CMIOObjectPropertySelector kCMIOHardwarePropertyServiceRefusal = 0x72656675;  // 'refu'

// Settable on a sink stream: a CMIOStreamScheduledOutputNotificationProcAndRefCon
// whose proc hears, on a thread of the system's, of each buffer the provider
// has taken and when; a null proc stops that. Until then the provider sends none.
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyScheduledOutputNotificationProc = 0x736F6E70;  // 'sonp'

inline constexpr CMIOObjectPropertyScope kCMIOObjectPropertyScopeGlobal = 0x676C6F62;  // 'glob'
inline constexpr CMIOObjectPropertyScope kCMIODevicePropertyScopeInput = 0x696E7074;   // 'inpt'
inline constexpr CMIOObjectPropertyScope kCMIODevicePropertyScopeOutput = 0x6F757470;  // 'outp'
inline constexpr CMIOObjectPropertyElement kCMIOObjectPropertyElementMain = 0;

inline constexpr OSStatus kCMIOHardwareNoError = 0;
inline constexpr OSStatus kCMIOHardwareUnspecifiedError = 0x77686174;       // 'what'
inline constexpr OSStatus kCMIOHardwareIllegalOperationError = 0x6E6F7065;  // 'nope'
inline constexpr OSStatus kCMIOHardwareBadStreamError = 0x21737472;         // '!str'
inline constexpr OSStatus kCMIOHardwareNotRunningError = 0x73746F70;        // 'stop'
inline constexpr OSStatus kCMIOHardwareBadObjectError = 0x216F626A;         // '!obj'
inline constexpr OSStatus kCMIOHardwareUnknownPropertyError = 0x77686F3F;   // 'who?'
inline constexpr OSStatus kCMIOHardwareBadPropertySizeError = 0x2173697A;   // '!siz'
inline constexpr OSStatus kCMIOHardwareBadDeviceError = 0x21646576;         // '!dev'
inline constexpr OSStatus kCMIOHardwareTimeoutError = 0x74696D65;           // 'time'

using CMIODeviceStreamQueueAlteredProc = void (*)(CMIOStreamID streamID, void* token, void* refCon);
using CMIOStreamScheduledOutputNotificationProc = void (*)(UInt64 sequenceNumberOfBufferThatWasOutput,
                                                           UInt64 outputHostTime,
                                                           void* scheduledOutputNotificationRefCon);
struct CMIOStreamScheduledOutputNotificationProcAndRefCon {
  CMIOStreamScheduledOutputNotificationProc scheduledOutputNotificationProc;
  void* scheduledOutputNotificationRefCon;
};

OSStatus CMIOObjectGetPropertyDataSize(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                       UInt32 qualifierDataSize, const void* qualifierData, UInt32* dataSize);
// For the UID and name selectors the destination receives one CFStringRef
// that the caller owns and releases.
OSStatus CMIOObjectGetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                   UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                   UInt32* dataUsed, void* data);

// Only kCMIOStreamPropertyScheduledOutputNotificationProc is settable;
// other selectors give kCMIOHardwareUnknownPropertyError.
OSStatus CMIOObjectSetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                   UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                   const void* data);

// The stream's queue (*queue owns one reference). For a sink stream the
// caller enqueues sample buffers (an accepted buffer belongs to the queue)
// and the provider takes them one at a time; for a source stream the system
// enqueues what the provider sends and the caller dequeues (and releases).
// `altered` runs, on a thread of the system's, whenever the queue changed
// on the system's side.
OSStatus CMIOStreamCopyBufferQueue(CMIOStreamID streamID, CMIODeviceStreamQueueAlteredProc altered, void* refCon,
                                   CMSimpleQueueRef* queue);
OSStatus CMIODeviceStartStream(CMIODeviceID deviceID, CMIOStreamID streamID);
OSStatus CMIODeviceStopStream(CMIODeviceID deviceID, CMIOStreamID streamID);

// Linux addition: samples of a source stream this process did not receive
// (the provider skipped it because it lagged, or its queue was full); for a
// sink stream, queued buffers the system skipped to end a standing backlog.
uint64_t CMIOStreamGetDroppedSampleCount(CMIOStreamID streamID);
// Linux addition: the process id of the provider that publishes the device, or 0.
pid_t CMIODeviceGetProviderPID(CMIODeviceID deviceID);
// Linux addition: how many times a device of this process's came back on a
// new connection to its provider (after the provider or its connection was lost).
uint64_t CMIOHardwareGetReattachCount();
// Testing: how long a provider may take to answer; zero restores the default (5 s).
void CMIOHardwareSetReplyTimeoutForTesting(std::chrono::milliseconds timeout);
// Testing: how long a gone device is waited for; zero restores the default (10 s).
void CMIOHardwareSetOutageBoundForTesting(std::chrono::milliseconds bound);
