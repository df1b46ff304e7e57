#pragma once
// A fatal report raised from a header below an include/ folder.
#include "SFSE/Logger.h"

namespace probe
{
	[[noreturn]] inline void fatal_from_header(std::string_view message)
	{
		SFSE::log::fatal(message);
	}
}
