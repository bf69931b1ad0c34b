// Tests of the worker channel: order, close, dropped receiver, many senders.
#include "base/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qm {
namespace {

TEST(Channel, DeliversInOrderThenClosesWhenSendersGone) {
    auto [tx, rx] = make_channel<std::string>();
    EXPECT_EQ(rx.try_recv().state, RecvState::Empty);
    EXPECT_TRUE(tx.send("a"));
    EXPECT_TRUE(tx.send("b"));
    // Dropping the only sender closes the channel, yet the two queued strings must still come out;
    // Closed is reported only once the queue is empty.
    tx.reset();
    auto first = rx.try_recv();
    ASSERT_TRUE(first.has_message());
    EXPECT_EQ(*first.value, "a");
    EXPECT_EQ(*rx.recv(), "b");
    EXPECT_EQ(rx.try_recv().state, RecvState::Closed);
    EXPECT_FALSE(rx.recv().has_value());
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
    auto pair = make_channel<int>();
    // pair.first stays alive beside this copy, so the failed send can only come from the
    // receiver's end.
    Sender<int> tx = pair.first;
    { Receiver<int> gone = std::move(pair.second); }
    EXPECT_FALSE(tx.send(1));
    EXPECT_FALSE(Sender<int>().send(1));
}

TEST(Channel, CopiesKeepChannelOpenAndManyThreadsSend) {
    auto [tx, rx] = make_channel<int>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([s = tx, t] {
            for (int i = 0; i < 1000; ++i) s.send(t * 1000 + i);
        });
    }
    // The threads hold their own copies; if this one stayed, recv would wait forever after the
    // last value.
    tx.reset();
    std::vector<int> last(4, -1);
    int count = 0;
    while (auto v = rx.recv()) {
        // The value names its sender: 2017 / 1000 gives thread 2, item 17.
        int t = *v / 1000;
        EXPECT_GT(*v, last[t]);  // each sender's own order is kept
        last[t] = *v;
        ++count;
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(count, 4000);
}

}  // namespace
}  // namespace qm
