// Someone else's mod that patched the game before Varnhollow: each of its hooks counts
// its calls, then hands each on to the function it displaced.
#include <cstdint>

namespace
{
	using SetFunction = std::uint64_t(void*, const char*);
	SetFunction* displaced = nullptr;
	int calls = 0;

	// The hooks by number, each with what it displaced and its count of calls.
	enum Hook
	{
		pay_fine_slot,
		pay_fine_call,
		pay_fine_jump,
		steal_check,
		word_slot,
		get_slot,
		hook_count,
	};
	void* displaced_by[hook_count]{};
	int calls_of[hook_count]{};

	template <Hook H, class Result, class... Arguments>
	Result hand_on(Arguments... arguments)
	{
		++calls_of[H];
		return reinterpret_cast<Result (*)(Arguments...)>(displaced_by[H])(arguments...);
	}

	std::uint64_t pay_fine_by_slot(void* payer, std::uint64_t value, bool jail, bool flag)
	{
		return hand_on<pay_fine_slot, std::uint64_t>(payer, value, jail, flag);
	}
	std::uint64_t pay_fine_by_call(void* payer, std::uint64_t value, bool jail, bool flag)
	{
		return hand_on<pay_fine_call, std::uint64_t>(payer, value, jail, flag);
	}
	std::uint64_t pay_fine_by_jump(void* payer, std::uint64_t value, bool jail, bool flag)
	{
		return hand_on<pay_fine_jump, std::uint64_t>(payer, value, jail, flag);
	}
	bool check_steal(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d)
	{
		return hand_on<steal_check, bool>(a, b, c, d);
	}
	std::uint32_t word(const void* form)
	{
		return hand_on<word_slot, std::uint32_t>(form);
	}
	const char* get(const void* form)
	{
		return hand_on<get_slot, const char*>(form);
	}

	void* const hooks[hook_count] = {
		reinterpret_cast<void*>(&pay_fine_by_slot),
		reinterpret_cast<void*>(&pay_fine_by_call),
		reinterpret_cast<void*>(&pay_fine_by_jump),
		reinterpret_cast<void*>(&check_steal),
		reinterpret_cast<void*>(&word),
		reinterpret_cast<void*>(&get),
	};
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

// Hook `hook` (0 fine payment by slot 330, 1 by the call, 2 by the jump, 3 steal check,
// 4 slot 76, 5 slot 77): the function, which hands on to `displaced` once set.
extern "C" __declspec(dllexport) void* OtherMod_Hook(int hook, void* displaced_function)
{
	displaced_by[hook] = displaced_function;
	return hooks[hook];
}

extern "C" __declspec(dllexport) int OtherMod_CallsOf(int hook)
{
	return calls_of[hook];
}
