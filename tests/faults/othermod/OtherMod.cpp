// Someone else's mod that patched the game before Varnhollow: its set function counts
// its calls, then hands each on to the function it displaced.
#include <cstdint>

namespace
{
	using SetFunction = std::uint64_t(void*, const char*);
	SetFunction* displaced = nullptr;
	int calls = 0;
}

extern "C" __declspec(dllexport) std::uint64_t OtherMod_Set(void* form, const char* text)
{
	++calls;
	return displaced(form, text);
}

extern "C" __declspec(dllexport) void OtherMod_Displace(SetFunction* function)
{
	displaced = function;
}

extern "C" __declspec(dllexport) int OtherMod_Calls()
{
	return calls;
}
