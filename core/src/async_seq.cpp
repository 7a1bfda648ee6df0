#include "kz/async_seq.h"

#include "kz/error.h"

namespace kz {

AsyncSeq::AsyncSeq() = default;

std::uint64_t AsyncSeq::Acquire()
{
    std::uint64_t ticket = 0;
    condition_.Update([&] { ticket = next_++; });
    return ticket;
}

asio::awaitable<std::uint64_t> AsyncSeq::AsyncAcquire(std::uint64_t limit)
{
    std::uint64_t ticket = 0;
    // The ticket is taken inside the predicate, under the lock, so concurrent waits never see next half-way.
    auto take = [this, limit, &ticket] {
        if (next_ - current_ >= limit) {
            return false;
        }
        ticket = next_++;
        return true;
    };
    co_await condition_.AsyncWait(take);
    co_return ticket;
}

asio::awaitable<void> AsyncSeq::AsyncWait(std::uint64_t ticket, std::source_location where) const
{
    auto turn = [this, ticket] { return current_ == ticket; };
    co_await condition_.AsyncWait(turn, where);
}

asio::awaitable<void> AsyncSeq::AsyncWaitAll(std::source_location where) const
{
    auto none_outstanding = [this] { return current_ == next_; };
    co_await condition_.AsyncWait(none_outstanding, where);
}

void AsyncSeq::Release(std::uint64_t ticket, std::source_location where)
{
    condition_.Notify([&] {
        if (ticket == current_) {
            ++current_;
            while (!released_early_.empty() && *released_early_.begin() == current_) {
                released_early_.erase(released_early_.begin());
                ++current_;
            }
        } else if (ticket > current_ && ticket < next_ && released_early_.insert(ticket).second) {
            // Work that failed or was cancelled before its turn: its turn is skipped when it comes.
        } else {
            LogDebugAt("AsyncSeq: invalid sequence", where);
        }
    });
}

} // namespace kz
