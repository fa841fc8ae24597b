#include "QVDNSManager.h"

#include <gtest/gtest.h>

#include "QVDNSUpstreamOptions.h"
#include "QVHost.h"
#include "QVRegularExpression.h"
