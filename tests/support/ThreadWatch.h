#pragma once
// Looks at every thread of the test program at the moment the plugin stops them for a
// code write: bound to the probe plugin's observer, it asks each thread but the writer
// for its suspend count, and counts the threads that were running. It allocates nothing
// and takes no lock while it looks, since the threads it finds may hold any lock.

#include <atomic>
#include <cstdint>

namespace vh::test
{
	class ThreadWatch
	{
	public:
		ThreadWatch();

		// For the probe's ObserveStoppedThreads export, with `this` as its context.
		static void observe(void* context, std::int32_t writing, std::uint64_t stopped, std::uint64_t listings,
			std::int32_t attempt) noexcept;

		// Runs at each try that found a thread inside the bytes (`attempt` from 0), with the
		// threads still stopped. Must not allocate or take a lock.
		void on_inside(void (*action)(void* context, std::int32_t attempt) noexcept, void* context)
		{
			_inside_action = action;
			_inside_context = context;
		}

		// Moments just before code bytes changed, and tries that found a thread inside.
		int writes() const { return _writes.load(); }
		int insides() const { return _insides.load(); }
		// Threads other than the writer that were running at any of those moments, and
		// the most that were stopped at one.
		int running() const { return _running.load(); }
		int most_others() const { return _most_others.load(); }
		// What the plugin said at its last write: the threads it stopped and the listings
		// it took to find them, and the most listings any stop took.
		std::uint64_t stopped() const { return _stopped.load(); }
		std::uint64_t listings() const { return _listings.load(); }
		std::uint64_t most_listings() const { return _most_listings.load(); }

	private:
		void look() noexcept;

		std::atomic<int> _writes{ 0 };
		std::atomic<int> _insides{ 0 };
		std::atomic<int> _running{ 0 };
		std::atomic<int> _most_others{ 0 };
		std::atomic<std::uint64_t> _stopped{ 0 };
		std::atomic<std::uint64_t> _listings{ 0 };
		std::atomic<std::uint64_t> _most_listings{ 0 };
		void (*_inside_action)(void*, std::int32_t) noexcept = nullptr;
		void* _inside_context = nullptr;
	};
}
