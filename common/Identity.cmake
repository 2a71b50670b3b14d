# The build-time identity of the system, in one place: the C++ constants
# (common/Identity.h) and the bundles' property lists are made from these.
set(ORVANTA_HOST_BUNDLE_IDENTIFIER "com.orvanta.desktop")
set(ORVANTA_EXTENSION_BUNDLE_IDENTIFIER "${ORVANTA_HOST_BUNDLE_IDENTIFIER}.camera")
set(ORVANTA_CAMERA_QUEUE_LABEL "${ORVANTA_HOST_BUNDLE_IDENTIFIER}.camera")
set(ORVANTA_VERSION "${PROJECT_VERSION}")
