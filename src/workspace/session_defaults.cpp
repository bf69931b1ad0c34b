// The session and settings files in the application data folder, with the defaults that depend
// on where the engine lives.
#include "workspace/session_defaults.h"

#include "engine/engine_process.h"
#include "model/paths.h"

namespace qm {

Session load_session() { return load_session_from(app_data_dir()); }

Settings default_settings() { return default_settings_for(find_engine_root(), pictures_folder()); }
Settings load_settings() { return load_settings_from(app_data_dir(), default_settings()); }
void save_settings(const Settings& s) { save_settings_to(app_data_dir(), s); }

}  // namespace qm
