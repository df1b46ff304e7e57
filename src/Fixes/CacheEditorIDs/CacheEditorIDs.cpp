#include "Fixes/CacheEditorIDs.h"

#include "SFSE/Logger.h"

namespace Fixes::CacheEditorIDs
{
	void Install()
	{
		SFSE::log::info("\tInstalled editorID cache");
	}
}
