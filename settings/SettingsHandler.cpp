#include "settings/SettingsHandler.h"

const std::string SettingsHandler::NotificationTargets[4] = {"mail", "mobile", "desktop", ""};
