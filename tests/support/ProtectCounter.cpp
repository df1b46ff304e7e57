/*
 * Puts a counting function in place of a module's VirtualProtect import and forwards each call to
 * the function that was there before.
 */
#include "ProtectCounter.h"

#include <atomic>

#include "Host.h"

namespace vh::test
{
	namespace
	{
		using Protect = BOOL WINAPI(LPVOID, SIZE_T, DWORD, PDWORD);
		Protect* real_protect = nullptr;
		std::atomic<int> calls{ 0 };

		BOOL WINAPI counting_protect(LPVOID address, SIZE_T size, DWORD protection, PDWORD old)
		{
			++calls;
			return real_protect(address, size, protection, old);
		}
	}

	bool count_protect_calls(HMODULE module)
	{
		void* previous = redirect_import(module, "kernel32.dll", "VirtualProtect", reinterpret_cast<void*>(&counting_protect));
		// A second call for the same module gets the counter itself back; storing that would make
		// counting_protect call itself without end.
		if (previous != nullptr && previous != reinterpret_cast<void*>(&counting_protect)) {
			real_protect = reinterpret_cast<Protect*>(previous);
		}
		return previous != nullptr;
	}

	int protect_calls()
	{
		return calls.load();
	}

	void reset_protect_calls()
	{
		calls = 0;
	}
}
