#pragma once

#include "transport/transport_settings.hpp"

namespace tev {

class Config;

// The transport's settings taken from the configuration.
TransportSettings transport_settings_from(const Config& cfg);

}  // namespace tev
