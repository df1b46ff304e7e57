#include "LeanMap.h"

namespace vh::bench
{
	const char* lean_find(const LeanMap& map, std::uint32_t formID)
	{
		const auto found = map.find(formID);
		return found != map.end() ? found->second : "";
	}
}
