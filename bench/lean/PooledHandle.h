#pragma once
// The game's 16-byte string handle as a bare map keeps it, with the plugin's rules: a copy
// takes one more reference on the pool entry (an atomic increment, as the game does), a
// move takes the entry over, and the destructor always hands the handle back through
// `Pool::release(void* handle)`, also when its entry is null.

#include <atomic>
#include <cstdint>

#include "Fixes/HostString.h"

namespace vh::bench
{
	template <class Pool>
	struct PooledHandle
	{
		Fixes::HostStringEntry* pooled = nullptr;
		std::uint64_t word = 0;

		PooledHandle() = default;
		PooledHandle(const PooledHandle& other) : pooled(other.pooled), word(other.word)
		{
			if (pooled != nullptr) {
				std::atomic_ref(pooled->refcount).fetch_add(1, std::memory_order_relaxed);
			}
		}
		PooledHandle(PooledHandle&& other) noexcept : pooled(other.pooled), word(other.word) { other.pooled = nullptr; }
		PooledHandle& operator=(const PooledHandle&) = delete;
		~PooledHandle() { Pool::release(this); }

		const Fixes::HostStringEntry* entry_of() const { return pooled; }
	};
}
