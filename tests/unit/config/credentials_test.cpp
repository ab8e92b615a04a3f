/*
 * Drives Config::load through the places an access key can come from: the command line, the
 * configuration file, the environment, the AWS credentials file and a role service. A typical test
 * makes a ScopedEnv first, writes small files into its private directory, loads a Config and
 * compares the resulting fields. The role service is replaced by a callback held in process-wide
 * state, so a test that needs it keeps one FakeRoleSource alive around the load. Failures are told
 * apart by type: std::invalid_argument for bad settings, std::system_error with an errno value
 * when no key could be had. Later tests cover what follows loading: renewing role credentials
 * through CredentialSource, dumping the configuration, and deriving the settings of the other
 * cluster.
 */
#include "config/credentials.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/log.hpp"
#include "config/config.hpp"
#include "config/scramble.hpp"
#include "config/test_env.hpp"

namespace tev {
namespace {

using Clock = std::chrono::system_clock;

// Registers a fake role source for one test; no test ever reaches a real service.
class FakeRoleSource {
  public:
    explicit FakeRoleSource(RoleCredentials answer = {"ROLEKEY", "rolesecret", "roletoken", std::nullopt,
                                                      std::nullopt})
        : answer_(std::move(answer)) {
        // The callback captures this, so the object has to stay where it was built for as long as
        // it is registered. A copy would not be the one that counts calls.
        set_role_fetcher([this](const RoleRequest& req) {
            // Counting and recording come before the throw, so a test can also see attempts that
            // failed.
            ++calls;
            last = req;
            // ECONNREFUSED differs from the ENOENT and ENOKEY that load reports itself, which lets
            // a test see whose error came out.
            if (fail) throw std::system_error(ECONNREFUSED, std::generic_category(), "fake role source");
            return answer_;
        });
    }
    // Unregistering here keeps later loads from calling into a destroyed object, and gives tests
    // that expect no role source a clean start.
    ~FakeRoleSource() { set_role_fetcher(nullptr); }

    RoleCredentials answer_;
    int calls = 0;
    bool fail = false;
    RoleRequest last;
};

// Runs a load that is expected to fail and hands back the error, so the caller can check its code
// and text. If load succeeds, the failure is recorded and a code of 0 is returned, which matches
// none of the errno values compared by the callers. Other exception types are not caught and fail
// the test through gtest.
std::system_error load_error(Config& cfg, const std::string& path) {
    try {
        cfg.load(path, std::nullopt, std::nullopt, std::nullopt);
    } catch (const std::system_error& e) {
        return e;
    }
    ADD_FAILURE() << "load did not fail";
    return std::system_error(0, std::generic_category());
}

// Each row sets some variables and gives the fields they must produce. In the second row
// AWS_ACCESS_KEY wins over AWS_ACCESS_KEY_ID, so the key is ID2 and not "other". In the third
// AWS_ACCESS_KEY is set but empty, which counts as unset, so ID3 is taken.
TEST(Credentials, EnvironmentKeysWhenFileHasNone) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> vars;
        const char *ak, *sk, *token;
        // Expected token_refresh_allowed. It is false only in the row where the environment
        // supplies a token: such a token was not issued through the role source, so it must not be
        // replaced from there.
        bool refresh;
    } cases[] = {
        {{{"AWS_ACCESS_KEY_ID", "ID1"}, {"AWS_SECRET_ACCESS_KEY", "S1"}}, "ID1", "S1", "", true},
        {{{"AWS_ACCESS_KEY", "ID2"}, {"AWS_ACCESS_KEY_ID", "other"}, {"AWS_SECRET_KEY", "S2"}},
         "ID2",
         "S2",
         "",
         true},
        {{{"AWS_ACCESS_KEY", ""},
          {"AWS_ACCESS_KEY_ID", "ID3"},
          {"AWS_SECRET_ACCESS_KEY", "S3"},
          {"AWS_SECURITY_TOKEN", "T3"}},
         "ID3",
         "S3",
         "T3",
         false},
    };
    for (const auto& c : cases) {
        // Built anew for each row, because its destructor takes the row's variables away again.
        // Otherwise AWS_SECRET_KEY=S2 from the second row would still be set in the third and
        // compete with S3.
        test::ScopedEnv env;
        FakeRoleSource role;
        for (const auto& [k, v] : c.vars) env.set(k, v);
        Config cfg;
        cfg.load(env.write_file("c.cfg", "[default]\nuse_https = False\n"), std::nullopt, std::nullopt,
                 std::nullopt);
        EXPECT_EQ(cfg.access_key, c.ak);
        EXPECT_EQ(cfg.secret_key, c.sk);
        EXPECT_EQ(cfg.access_token, c.token);
        EXPECT_EQ(cfg.token_refresh_allowed, c.refresh);
        // The role source is registered and would answer, so zero calls shows that environment
        // keys end the search before it.
        EXPECT_EQ(role.calls, 0);
    }
}

// Half a key pair in the environment is a mistake in the settings, reported as
// std::invalid_argument, and not treated as a missing key, which would be a std::system_error and
// would escape this catch.
TEST(Credentials, AccessKeyWithoutSecretIsValueFailure) {
    test::ScopedEnv env;
    env.set("AWS_ACCESS_KEY", "ID");
    Config cfg;
    try {
        cfg.load(env.write_file("c.cfg", ""), std::nullopt, std::nullopt, std::nullopt);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "AWS_ACCESS_KEY environment variable is used but AWS_SECRET_KEY variable is missing");
    }
}

// Sources are taken whole and not merged field by field. The file gives a key but no secret, and
// the secret stays empty even though the environment has one.
TEST(Credentials, FileKeyStopsOtherSources) {
    test::ScopedEnv env;
    FakeRoleSource role;
    env.set("AWS_ACCESS_KEY_ID", "ENVKEY");
    env.set("AWS_SECRET_ACCESS_KEY", "ENVSECRET");
    Config cfg;
    cfg.load(env.write_file("c.cfg", "access_key = FILEKEY\naccess_token = FILETOKEN\n"), std::nullopt,
             std::nullopt, std::nullopt);
    EXPECT_EQ(cfg.access_key, "FILEKEY");
    EXPECT_EQ(cfg.secret_key, "");
    EXPECT_EQ(role.calls, 0);
    // A token from the file is never refreshed: no expiration is known.
    CredentialSource source(cfg);
    EXPECT_EQ(source.for_attempt().access_token, "FILETOKEN");
    EXPECT_EQ(role.calls, 0);
}

TEST(Credentials, CommandLinePairBeatsScrambledFile) {
    test::ScopedEnv env;
    // The values are scrambled after env is in place, so that aes_encrypt here and the decryption
    // during load see the same key setting.
    const std::string path =
        env.write_file("c.cfg", "ak_sk_crypted = True\naccess_key = " + aes_encrypt("FILEKEY") +
                                    "\nsecret_key = " + aes_encrypt("FILESECRET") +
                                    "\naccess_key_crr = " + aes_encrypt("CRRKEY") + "\n");
    Config from_file;
    from_file.load(path, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(from_file.access_key, "FILEKEY");
    EXPECT_EQ(from_file.secret_key, "FILESECRET");
    EXPECT_EQ(from_file.access_key_crr, "CRRKEY");
    // The flag still says what the file declared, although the three fields already hold plain
    // text after loading. Code that reads them must not unscramble them a second time.
    EXPECT_TRUE(from_file.ak_sk_crypted);

    Config pair;
    // The optional arguments are access key, secret key and token, in that order. A full pair
    // replaces the file's keys and is taken as plain text, so ak_sk_crypted drops to false;
    // refreshing is off because the token was given by hand.
    pair.load(path, "CLIKEY", "CLISECRET", "CLITOKEN");
    EXPECT_EQ(pair.access_key, "CLIKEY");
    EXPECT_EQ(pair.secret_key, "CLISECRET");
    EXPECT_EQ(pair.access_token, "CLITOKEN");
    EXPECT_FALSE(pair.ak_sk_crypted);
    EXPECT_FALSE(pair.token_refresh_allowed);

    // A key given alone is left to the option processing after loading.
    Config alone;
    alone.load(path, "CLIKEY", std::nullopt, std::nullopt);
    EXPECT_EQ(alone.access_key, "FILEKEY");
}

// An empty access_key in the file counts as none, so the environment is used even though the file
// says its keys are scrambled. That flag must not reach the environment's values: ENVKEY is not
// hexadecimal, and aes_decrypt would throw std::invalid_argument on it.
TEST(Credentials, ScrambledFileWithEnvironmentKeysUsesThemAsGiven) {
    test::ScopedEnv env;
    env.set("AWS_ACCESS_KEY_ID", "ENVKEY");
    env.set("AWS_SECRET_ACCESS_KEY", "ENVSECRET");
    Config cfg;
    cfg.load(env.write_file("c.cfg", "ak_sk_crypted = True\naccess_key =\n"), std::nullopt, std::nullopt,
             std::nullopt);
    EXPECT_EQ(cfg.access_key, "ENVKEY");
    EXPECT_EQ(cfg.secret_key, "ENVSECRET");
}

// Walks through the ways of ending up without a key and the code each one gives: ENOENT when the
// configuration file is missing, ENOKEY when it was read but no source had a key, and the role
// source's own code when that source was asked and failed.
TEST(Credentials, NoKeyAnywhereIsInputOutputFailure) {
    test::ScopedEnv env;
    // A fetcher left registered by another test would supply keys and turn the expected failures
    // into successes, so the test stops here in that case.
    ASSERT_FALSE(has_role_fetcher());
    {
        Config cfg;
        auto e = load_error(cfg, env.path("missing.cfg"));
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_NE(std::string(e.what()).find("No access key found"), std::string::npos);
    }
    {
        Config cfg;
        auto e = load_error(cfg, env.write_file("c.cfg", "use_https = False\n"));
        EXPECT_EQ(e.code().value(), ENOKEY);
        EXPECT_FALSE(cfg.use_https);  // what was read stays loaded
    }
    {
        // A registered source that is switched off counts as absent.
        FakeRoleSource role;
        // Written in capitals to show that the value is not compared in lower case only.
        env.set("AWS_EC2_METADATA_DISABLED", "TRUE");
        Config cfg;
        auto e = load_error(cfg, env.write_file("c.cfg", ""));
        EXPECT_EQ(e.code().value(), ENOKEY);
        EXPECT_EQ(role.calls, 0);
    }
    {
        // The role source's own failure is passed on, unless the file was missing.
        env.unset("AWS_EC2_METADATA_DISABLED");
        FakeRoleSource role;
        role.fail = true;
        Config cfg;
        EXPECT_EQ(load_error(cfg, env.write_file("c.cfg", "")).code().value(), ECONNREFUSED);
        // The role source still fails with ECONNREFUSED here, but the missing file is what gets
        // reported.
        Config no_file;
        EXPECT_EQ(load_error(no_file, env.path("missing.cfg")).code().value(), ENOENT);
    }
}

// Two settings that clash with kms_key are handled differently: server_side_encryption only brings
// a warning and the load goes on, while signature_v2 makes it throw. Both files give an access key
// so that the load cannot fail for lack of one.
TEST(Credentials, KmsChecks) {
    test::ScopedEnv env;
    Config warn;
    testing::internal::CaptureStderr();
    warn.load(env.write_file("c.cfg", "access_key = K\nkms_key = k1\nserver_side_encryption = True\n"),
              std::nullopt, std::nullopt, std::nullopt);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("WARNING: Cannot have server_side_encryption"),
              std::string::npos);
    Config refuse;
    EXPECT_THROW(refuse.load(env.write_file("c.cfg", "access_key = K\nkms_key = k1\nsignature_v2 = True\n"),
                             std::nullopt, std::nullopt, std::nullopt),
                 std::invalid_argument);
}

// With no role variables set, the request goes to the instance metadata service at its default
// address, with a timeout of 2 seconds. The fake answers with an expiry, which load then stores in
// adjusted form.
TEST(Credentials, RoleFromInstanceMetadata) {
    test::ScopedEnv env;
    // Kept in a variable because the stored expiration is compared for exact equality below; a
    // second call to now() would give another value.
    const auto expiry = Clock::now() + std::chrono::hours(6);
    FakeRoleSource role(
        {"ROLEKEY", "rolesecret", "roletoken", expiry, Clock::now() - std::chrono::minutes(1)});
    Config cfg;
    cfg.load(env.write_file("c.cfg", ""), std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(role.calls, 1);
    EXPECT_EQ(role.last.source, RoleRequest::Source::InstanceMetadata);
    EXPECT_EQ(role.last.endpoint, "http://169.254.169.254");
    EXPECT_EQ(role.last.timeout_seconds, 2);
    const Credentials c = cfg.credentials();
    EXPECT_EQ(c.access_key, "ROLEKEY");
    EXPECT_EQ(c.secret_key, "rolesecret");
    EXPECT_EQ(c.access_token, "roletoken");
    ASSERT_TRUE(cfg.token_expiration.has_value());
    // The stored time is 15 minutes ahead of the real one, so an expiry six hours away is kept as
    // 5 hours 45 minutes away. Code that compares it with the current time must not subtract the
    // margin again.
    EXPECT_EQ(*cfg.token_expiration, expiry - std::chrono::minutes(15));
}

// A role ARN together with a web identity token file selects STS instead of instance metadata. The
// test pins the request parameters and their order, since they are looked up by position.
TEST(Credentials, RoleFromSts) {
    test::ScopedEnv env;
    FakeRoleSource role;
    env.set("AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/demo");
    // The variable holds a path, not the token. The file's content is what must arrive as
    // WebIdentityToken in the last parameter.
    env.set("AWS_WEB_IDENTITY_TOKEN_FILE", env.write_file("token", "eyJ.token"));
    env.set("AWS_ENDPOINT_URL_STS", "http://127.0.0.1:5000/");
    Config cfg;
    cfg.load(env.write_file("c.cfg", ""), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_EQ(role.calls, 1);
    EXPECT_EQ(role.last.source, RoleRequest::Source::Sts);
    // The trailing slash of the configured URL is gone.
    EXPECT_EQ(role.last.endpoint, "http://127.0.0.1:5000");
    // An assertion that ends the test, because the lines below index the vector up to element 4.
    ASSERT_EQ(role.last.sts_params.size(), 5u);
    EXPECT_EQ(role.last.sts_params[0],
              (std::pair<std::string, std::string>{"Action", "AssumeRoleWithWebIdentity"}));
    EXPECT_EQ(role.last.sts_params[1], (std::pair<std::string, std::string>{"Version", "2011-06-15"}));
    EXPECT_EQ(role.last.sts_params[2].second, "arn:aws:iam::123456789012:role/demo");
    EXPECT_EQ(role.last.sts_params[3].first, "RoleSessionName");
    // rfind with position 0 is a prefix test. The rest of the session name is left open.
    EXPECT_EQ(role.last.sts_params[3].second.rfind("role-session-", 0), 0u);
    EXPECT_EQ(role.last.sts_params[4],
              (std::pair<std::string, std::string>{"WebIdentityToken", "eyJ.token"}));
    // The fake's answer carries neither of its two optional times, yet load must leave an update
    // time: without one, a token that has an expiration is treated as due for renewal.
    EXPECT_TRUE(cfg.token_last_update.has_value());
}

// Runs once with the role ARN alone and once with the token file as well. In both cases a key pair
// in the environment wins, the role is not requested, and no role token gets mixed in with the
// caller's keys.
TEST(Credentials, RoleVariablesBesideEnvironmentKeysLeaveTheKeysAsTheyAre) {
    for (const bool web_identity : {false, true}) {
        test::ScopedEnv env;
        FakeRoleSource role;
        env.set("AWS_ROLE_ARN", "arn:aws:iam:::role/demo");
        if (web_identity) env.set("AWS_WEB_IDENTITY_TOKEN_FILE", env.write_file("token", "t"));
        env.set("AWS_ACCESS_KEY_ID", "CALLERKEY");
        env.set("AWS_SECRET_ACCESS_KEY", "callersecret");
        Config cfg;
        cfg.load(env.write_file("c.cfg", ""), std::nullopt, std::nullopt, std::nullopt);
        EXPECT_EQ(role.calls, 0) << web_identity;
        EXPECT_EQ(cfg.access_key, "CALLERKEY");
        EXPECT_EQ(cfg.secret_key, "callersecret");
        EXPECT_EQ(cfg.access_token, "");
    }
}

// Keys issued by a role are short-lived, so a dump shows them as empty. Setting secret_key through
// update_option replaces the issued value with a typed one, and that one is dumped, while the key
// and token beside it stay hidden.
TEST(Credentials, RoleIssuedKeysAreNotDumpedButTypedOnesAre) {
    test::ScopedEnv env;
    FakeRoleSource role;
    env.set("AWS_ROLE_ARN", "arn:aws:iam:::role/demo");
    env.set("AWS_WEB_IDENTITY_TOKEN_FILE", env.write_file("token", "t"));
    Config cfg;
    cfg.load(env.write_file("c.cfg", ""), std::nullopt, std::nullopt, std::nullopt);
    cfg.update_option("secret_key", "typed");
    std::ostringstream dump;
    cfg.dump_config(dump);
    EXPECT_NE(dump.str().find("access_key = \n"), std::string::npos);
    EXPECT_NE(dump.str().find("access_token = \n"), std::string::npos);
    EXPECT_NE(dump.str().find("secret_key = typed\n"), std::string::npos);
    // Searches the whole dump, so the issued key may not appear under some other option either.
    EXPECT_EQ(dump.str().find("ROLEKEY"), std::string::npos);
}

// The variables pile up within one env, so each step shows the newly set one overriding what came
// before. For STS the order is: AWS_ENDPOINT_URL_STS first, then AWS_REGION, then the region
// passed in.
TEST(Credentials, Endpoints) {
    test::ScopedEnv env;
    EXPECT_FALSE(metadata_disabled());
    EXPECT_EQ(metadata_endpoint(), "http://169.254.169.254");
    env.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1338/");
    EXPECT_EQ(metadata_endpoint(), "http://127.0.0.1:1338");

    // Without the regional setting the global host is used. Once it is "regional", the location
    // name US has to be mapped to us-east-1, as it is not a region name.
    EXPECT_EQ(sts_endpoint("US"), "https://sts.amazonaws.com");
    env.set("AWS_STS_REGIONAL_ENDPOINTS", "regional");
    EXPECT_EQ(sts_endpoint("eu-central-1"), "https://sts.eu-central-1.amazonaws.com");
    EXPECT_EQ(sts_endpoint("US"), "https://sts.us-east-1.amazonaws.com");
    env.set("AWS_REGION", "ap-south-1");
    EXPECT_EQ(sts_endpoint("eu-central-1"), "https://sts.ap-south-1.amazonaws.com");
    env.set("AWS_ENDPOINT_URL_STS", "http://localhost:4566");
    EXPECT_EQ(sts_endpoint("eu-central-1"), "http://localhost:4566");
}

// Each row sets the expiration, last update and permission directly on cfg and asks a new
// CredentialSource for credentials. A raw expiry in 20 minutes is stored as 5 minutes ahead and
// the keys are kept; one in 10 minutes is stored as 5 minutes ago and they are renewed. With no
// expiration, or with refreshing not allowed, nothing is fetched.
TEST(Credentials, RefreshWhenWithinFifteenMinutesOfExpiry) {
    test::ScopedEnv env;
    FakeRoleSource role;
    Config cfg;
    cfg.access_key = "OLDKEY";
    cfg.access_token = "OLDTOKEN";
    const auto now = Clock::now();
    struct Case {
        std::optional<Clock::duration> expires_in;  // raw expiry, before moving it 15 minutes early
        std::optional<Clock::duration> updated_ago;
        bool allowed;
        bool refreshes;
    } cases[] = {
        {std::chrono::minutes(20), std::chrono::minutes(5), true, false},
        {std::chrono::minutes(10), std::chrono::minutes(5), true, true},
        {std::chrono::minutes(20), std::nullopt, true, true},
        {std::chrono::minutes(20), -std::chrono::minutes(5), true, true},  // last update in the future
        {std::nullopt, std::chrono::minutes(5), true, false},
        {std::chrono::minutes(10), std::chrono::minutes(5), false, false},
    };
    for (const auto& c : cases) {
        // The fake is shared by all rows, so its counter starts again for each.
        role.calls = 0;
        cfg.token_refresh_allowed = c.allowed;
        cfg.token_expiration.reset();
        cfg.token_last_update.reset();
        if (c.expires_in) cfg.token_expiration = now + *c.expires_in - std::chrono::minutes(15);
        // A negative updated_ago gives a time after now: minus 5 minutes becomes now plus 5. Such
        // an update time cannot be right, and the token is renewed although it has not expired.
        if (c.updated_ago) cfg.token_last_update = now - *c.updated_ago;
        // Renewed keys live in the source, so a new one per row starts again from OLDKEY.
        CredentialSource source(cfg);
        // The renewed keys are the source's own; the configuration stays as loaded.
        EXPECT_EQ(source.for_attempt().access_key, c.refreshes ? "ROLEKEY" : "OLDKEY");
        EXPECT_EQ(role.calls, c.refreshes ? 1 : 0);
        EXPECT_EQ(cfg.access_key, "OLDKEY");
    }
    // A failed refresh only warns and keeps the credentials held.
    role.fail = true;
    cfg.token_refresh_allowed = true;
    cfg.token_expiration = now - std::chrono::minutes(1);
    CredentialSource source(cfg);
    testing::internal::CaptureStderr();
    EXPECT_EQ(source.for_attempt().access_key, "OLDKEY");
    // The comparison is exact: one line, without the text of the exception.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: Could not refresh role\n");
}

// Gives each test its own environment and a load that returns what was written to stderr. Finding
// no key is an accepted outcome here, so std::system_error is swallowed and the tests look at cfg
// and the text instead. std::invalid_argument passes through, which is why the parse error test
// calls cfg.load directly.
class AwsCredentialFile : public testing::Test {
  protected:
    // Loads with a missing configuration file so that the AWS credentials file is consulted.
    std::string load(Config& cfg) {
        testing::internal::CaptureStderr();
        try {
            cfg.load(env.path("missing.cfg"), std::nullopt, std::nullopt, std::nullopt);
        } catch (const std::system_error&) {
        }
        return testing::internal::GetCapturedStderr();
    }
    test::ScopedEnv env;
};

// The sample file mixes a comment line, both delimiters (= and :) and a key name in mixed case.
// The empty stderr text shows that none of this causes a warning. Without AWS_PROFILE the default
// section is read.
TEST_F(AwsCredentialFile, ProfileLookup) {
    env.set("AWS_CREDENTIAL_FILE", env.write_file("creds",
                                                  "# comment\n"
                                                  "[default]\n"
                                                  "aws_access_key_id = DEFKEY\n"
                                                  "aws_secret_access_key = DEFSECRET\n"
                                                  "[work]\n"
                                                  "AWS_Access_Key_Id: WORKKEY\n"
                                                  "aws_secret_access_key = WORKSECRET\n"
                                                  "aws_session_token = WORKTOKEN\n"));
    Config def;
    EXPECT_EQ(load(def), "");
    EXPECT_EQ(def.access_key, "DEFKEY");
    EXPECT_EQ(def.secret_key, "DEFSECRET");

    env.set("AWS_PROFILE", "work");
    Config work;
    EXPECT_EQ(load(work), "");
    EXPECT_EQ(work.access_key, "WORKKEY");
    EXPECT_EQ(work.secret_key, "WORKSECRET");
    EXPECT_EQ(work.access_token, "WORKTOKEN");
    // Unlike a token from the environment, one from a profile leaves refreshing allowed.
    EXPECT_TRUE(work.token_refresh_allowed);
    EXPECT_FALSE(work.token_expiration.has_value());
}

TEST_F(AwsCredentialFile, NoSectionHeaderMeansDefault) {
    env.set("AWS_CREDENTIAL_FILE", env.write_file("creds", "aws_access_key_id=K\naws_secret_access_key=S\n"));
    Config cfg;
    EXPECT_EQ(load(cfg), "");
    EXPECT_EQ(cfg.access_key, "K");
    EXPECT_EQ(cfg.secret_key, "S");
}

// The whole text is compared, so a second warning would fail the test. The key K in the default
// section is not used as a substitute for the absent profile.
TEST_F(AwsCredentialFile, MissingProfileWarnsOnce) {
    env.set("AWS_CREDENTIAL_FILE", env.write_file("creds", "[default]\naws_access_key_id=K\n"));
    env.set("AWS_PROFILE", "absent");
    Config cfg;
    const std::string err = load(cfg);
    EXPECT_EQ(err, "WARNING: Couldn't find AWS Profile 'absent' in the credentials file '" +
                       env.path("creds") + "'\n");
    EXPECT_EQ(cfg.access_key, "");
}

TEST_F(AwsCredentialFile, LegacyKeysFromDefaultSection) {
    // The home directory's file is used when AWS_CREDENTIAL_FILE names nothing.
    env.set("AWS_CREDENTIAL_FILE", env.path("nonexistent"));
    // HOME points at the private directory, so this file is the one found under the home
    // directory.
    env.write_file(".aws/credentials", "[default]\nAWSAccessKeyId = OLDKEY\nAWSSecretKey = OLDSECRET\n");
    Config cfg;
    const std::string err = load(cfg);
    EXPECT_EQ(cfg.access_key, "OLDKEY");
    EXPECT_EQ(cfg.secret_key, "OLDSECRET");
    // The current key name is looked for first and reported as missing; only then does the legacy
    // name supply the value, with a warning of its own.
    EXPECT_NE(err.find("Couldn't find key 'aws_access_key_id' for the AWS Profile 'default'"),
              std::string::npos);
    EXPECT_NE(err.find("Legacy configuration key 'AWSSecretKey' used"), std::string::npos);
}

TEST_F(AwsCredentialFile, ParseErrorIsValueFailure) {
    env.set("AWS_CREDENTIAL_FILE", env.write_file("creds", "[default]\nthis line has no delimiter\n"));
    Config cfg;
    try {
        cfg.load(env.path("missing.cfg"), std::nullopt, std::nullopt, std::nullopt);
        FAIL();
    } catch (const std::invalid_argument& e) {
        // Only the start of the message is fixed: the file's path must be named, while the
        // parser's own wording after the colon is free.
        EXPECT_EQ(
            std::string(e.what()).rfind("Error reading aws_credential_file (" + env.path("creds") + "): ", 0),
            0u);
    }
}

// The configuration file is empty but readable, so the AWS credentials file is not consulted
// although it holds a valid pair, and the load fails for lack of a key.
TEST_F(AwsCredentialFile, OnlyWhenConfigurationFileIsUnreadable) {
    env.set("AWS_CREDENTIAL_FILE",
            env.write_file("creds", "[default]\naws_access_key_id=K\naws_secret_access_key=S\n"));
    Config cfg;
    EXPECT_THROW(cfg.load(env.write_file("c.cfg", ""), std::nullopt, std::nullopt, std::nullopt),
                 std::system_error);
    EXPECT_EQ(cfg.access_key, "");
}

// The other end of a cross-cluster copy has its own keys, endpoint and scheme, and no token of this end.
TEST(Credentials, OtherClusterIsACopyWithTheOtherEnd) {
    Config cfg;
    cfg.access_key = "HERE";
    cfg.secret_key = "heresecret";
    cfg.access_token = "HERETOKEN";
    cfg.host_base = "here.test";
    cfg.host_bucket = "%(bucket)s.here.test";
    cfg.use_https = true;
    cfg.access_key_crr = "THERE";
    cfg.secret_key_crr = "theresecret";
    cfg.endpoint_crr = "there.test:8080";
    cfg.crr_use_https = false;
    // The value itself does not matter; it only has to be set, to show that the copy drops it.
    cfg.token_expiration = Config::TimePoint{};
    const Config other = cfg.other_cluster();
    EXPECT_EQ(other.credentials().access_key, "THERE");
    EXPECT_EQ(other.credentials().secret_key, "theresecret");
    EXPECT_EQ(other.credentials().access_token, "");
    EXPECT_FALSE(other.token_refresh_allowed);
    EXPECT_FALSE(other.token_expiration);
    EXPECT_EQ(other.host_base, "there.test:8080");
    EXPECT_EQ(other.host_bucket, "there.test:8080%(bucket)");
    EXPECT_FALSE(other.use_https);
    // The original must come out unchanged, since both ends are needed during a copy.
    EXPECT_EQ(cfg.access_key, "HERE");
    EXPECT_EQ(cfg.access_token, "HERETOKEN");
    EXPECT_EQ(cfg.host_base, "here.test");
    EXPECT_TRUE(cfg.use_https);
}

}  // namespace
}  // namespace tev
