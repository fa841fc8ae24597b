#pragma once
// Log lines of the Shadowsocks family go to the section SSR.

#include "QVLogManager.h"

#define SSR_LOG(level, ...) QVLOG(QVLogSectionSSR, (level), __VA_ARGS__)
