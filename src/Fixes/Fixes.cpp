/*
 * Logs the section heading, then installs the editor-ID cache if switched on.
 */
#include "Fixes/Fixes.h"

#include "Fixes/CacheEditorIDs.h"
#include "SFSE/Logger.h"
#include "Settings.h"

namespace Fixes
{
	void Install()
	{
		SFSE::log::info("[FIXES]");
		if (Settings::get().bCacheEditorIDs) {
			CacheEditorIDs::Install();
		}
	}
}
