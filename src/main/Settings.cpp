#include "Settings.h"

Settings& Settings::get()
{
	static Settings settings;
	return settings;
}

void Settings::Load() {}
