// The session and settings files in the application data folder, with the defaults that depend
// on where the engine lives.
#pragma once

#include "model/session.h"

namespace qm {

Session load_session();
// The defaults with this machine's engine root and pictures folder.
Settings default_settings();
Settings load_settings();
void save_settings(const Settings& s);

}  // namespace qm
