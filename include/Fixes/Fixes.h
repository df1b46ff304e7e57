#pragma once

namespace Fixes
{
	// Logs "[FIXES]" and installs the editor-ID cache when it is switched on.
	void Install();
}
