// The service on a locked store: wrapped keys open only while the store key
// is in the keyring, a locked store's first key is made wrapped, and never
// without the store key. The store key goes into this process's account's
// persistent keyring and is dropped again by each test.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protect/keyring.h"
#include "protect/protectors.h"
#include "protect_fixture.h"

namespace {

class LockedStore : public ProtectTest {
protected:
    void SetUp() override
    {
        store_key probe;
        const int probed = find_loaded_store_key(&probe);
        if (probed == ENOSYS || probed == EOPNOTSUPP) {
            GTEST_SKIP() << "this kernel has no persistent keyrings: " << std::strerror(probed);
        }
        // The store directory as the service makes it, then its marker.
        const call_result first = protect_bytes(bytes_of("makes the store"));
        ASSERT_TRUE(first.ok) << first.error;
        ASSERT_EQ(unlink(current_key().c_str()), 0);
        for (const std::string& name : list_entries(store())) {
            ASSERT_EQ(unlink((store() + "/" + name).c_str()), 0);
        }
        make_store_key(&key_);
        protectors_file file;
        std::memcpy(file.store_key_id, key_.id, STORE_KEY_ID_SIZE);
        const std::vector<uint8_t> bytes = encode_protectors(file);
        write_file(store() + "/" + PROTECTORS_FILE_NAME, std::string(bytes.begin(), bytes.end()),
                   0600);
    }

    void TearDown() override
    {
        static_cast<void>(forget_store_key(key_.id));
    }

    bool load()
    {
        const int error_number = load_store_key(key_);
        if (error_number != 0) {
            ADD_FAILURE() << "no persistent keyring here: " << std::strerror(error_number);
        }
        return error_number == 0;
    }

    store_key key_;
};

}  // namespace

TEST_F(LockedStore, FirstKeyIsWrappedAndOpensOnlyWhileTheStoreKeyIsLoaded)
{
    ASSERT_TRUE(load());
    const byte_string secret = bytes_of("locked secret");
    const call_result blob = protect_bytes(secret);
    ASSERT_TRUE(blob.ok) << blob.error;
    const std::string current = read_file(current_key());
    ASSERT_EQ(current.size(), WRAPPED_KEY_FILE_SIZE);
    EXPECT_EQ(current[KEY_FILE_VERSION_OFFSET], WRAPPED_KEY_FILE_VERSION);
    EXPECT_EQ(0, std::memcmp(current.data() + WRAPPED_KEY_FILE_STORE_KEY_ID_OFFSET, key_.id,
                             STORE_KEY_ID_SIZE));
    const call_result back = unprotect_bytes(blob.data);
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.data, secret);
    // A second run finds the wrapped `current` and uses it.
    const call_result again = protect_bytes(secret);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(text_of(again.data).substr(BLOB_KEY_ID_OFFSET, KEY_ID_SIZE),
              text_of(blob.data).substr(BLOB_KEY_ID_OFFSET, KEY_ID_SIZE));

    ASSERT_EQ(forget_store_key(key_.id), 0);
    for (const call_result& call : {protect_bytes(secret), unprotect_bytes(blob.data)}) {
        EXPECT_FALSE(call.ok);
        EXPECT_EQ(call.error, NTE_BAD_KEY_STATE);
    }
}

TEST_F(LockedStore, WithoutTheStoreKeyNoFirstKeyIsMade)
{
    const call_result blob = protect_bytes(bytes_of("never"));
    EXPECT_FALSE(blob.ok);
    EXPECT_EQ(blob.error, NTE_BAD_KEY_STATE);
    EXPECT_EQ(list_entries(store()), std::vector<std::string>{PROTECTORS_FILE_NAME})
        << "a locked store gained a key without its store key";
}

TEST_F(LockedStore, AMarkerThatIsNotTheOwnersPrivateFileIsRefused)
{
    ASSERT_TRUE(load());
    ASSERT_EQ(chmod((store() + "/" + PROTECTORS_FILE_NAME).c_str(), 0644), 0);
    const call_result blob = protect_bytes(bytes_of("refused"));
    EXPECT_FALSE(blob.ok);
    EXPECT_EQ(blob.error, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(path_exists(current_key()));
}
