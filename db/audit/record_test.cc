#include "db/audit/record.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/tavro_error.h"

namespace tavro::audit {
namespace {

using namespace std::chrono;

const std::string kMasterHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kTenantA = "11111111-1111-4111-8111-111111111111";
const std::string kTenantB = "22222222-2222-4222-8222-222222222222";

std::shared_ptr<const AuditKeySource> key_source(std::string hex = kMasterHex) {
  return std::make_shared<EnvAuditKeySource>(env_from_map({{"TAVRO_AUDIT_MASTER_KEY", hex}}));
}

SearchAuditRecord sample() {
  SearchAuditRecord r;
  r.query_id = {0x01, 0x89, 0x0a, 0x5d, 0xac, 0x96, 0x77, 0x4b,
                0xbc, 0xce, 0xb3, 0x02, 0x09, 0x9a, 0x80, 0x57};
  r.tenant_id = kTenantA;
  r.model_id = "m\"1";
  r.model_version = "v1";
  // Members deliberately out of order: the signed form sorts them.
  r.query_lineage = nlohmann::ordered_json::parse(R"({"c":1.0,"b":{"y":1e-7,"x":0.1},"a":[2,1]})");
  r.top_k_result_ids = {"r1", "r2"};
  r.retrieval_scores = {0.1f, std::numeric_limits<float>::quiet_NaN()};
  r.executed_at = sys_days{2024y / May / 1} + 12h + 34min + 56s + 999ms;
  return r;
}

// Reference values computed independently (Python hmac/hashlib).
constexpr std::string_view kCanonical =
    R"({"query_id":"01890a5d-ac96-774b-bcce-b302099a8057","tenant_id":"11111111-1111-4111-8111-111111111111",)"
    R"("model_id":"m\"1","model_version":"v1","query_lineage":{"a":[2,1],"b":{"x":0.1,"y":1e-7},"c":1.0},)"
    R"("top_k_result_ids":["r1","r2"],"retrieval_scores":[0.10000000149011612,null],)"
    R"("executed_at":"2024-05-01T12:34:56Z"})";
constexpr std::string_view kTenantKeyA =
    "e6bcb4d4441f7cd31858355004313eb638b115d0a2352955fd6ff4045d4dd2fa";
constexpr std::string_view kSignature =
    "0b5843d759c45df3327deef6ef96f7297d4492177511642066341053bb51045d";

std::string hex(const MasterKey::Bytes& b) {
  std::string out;
  for (auto x : b) out += fmt::format("{:02x}", x);
  return out;
}

TEST(AuditSignature, MatchesTheReferenceVectors) {
  auto r = sample();
  ASSERT_EQ(r.canonical_bytes().value(), kCanonical);
  auto master = parse_hex_key32(kMasterHex).value();
  EXPECT_EQ(hex(derive_tenant_key(master, kTenantA)), kTenantKeyA);
  // A salt longer than an HMAC block is hashed first.
  EXPECT_EQ(hex(derive_tenant_key(master, std::string(100, 't'))),
            "0863b2ec176d186cf8e27bb47b9e4d32d91d3c8cf0edf6789ef55d35d140fd4c");
  ASSERT_TRUE(r.sign(*key_source()));
  EXPECT_EQ(r.signature, kSignature);
  EXPECT_EQ(r.verify(kTenantA, *key_source()), true);
}

TEST(AuditSignature, TamperingWrongKeyAndWrongTenantFailVerification) {
  auto signed_record = sample();
  ASSERT_TRUE(signed_record.sign(*key_source()));
  auto src = key_source();

  struct Case {
    const char* what;
    std::function<void(SearchAuditRecord&)> change;
  };
  const Case cases[] = {
      {"one byte of a result id", [](SearchAuditRecord& r) { r.top_k_result_ids[1][1] = '3'; }},
      {"one byte of the signature",
       [](SearchAuditRecord& r) { r.signature[10] = r.signature[10] == 'a' ? 'b' : 'a'; }},
      {"a score", [](SearchAuditRecord& r) { r.retrieval_scores[0] = 0.2f; }},
      {"lineage array order",
       [](SearchAuditRecord& r) {
         r.query_lineage["a"] = {1, 2};
       }},
      {"the second", [](SearchAuditRecord& r) { r.executed_at += seconds(1); }},
      {"upper-case signature",
       [](SearchAuditRecord& r) {
         for (auto& c : r.signature) c = static_cast<char>(std::toupper(c));
       }},
      {"truncated signature", [](SearchAuditRecord& r) { r.signature.pop_back(); }},
  };
  for (const auto& c : cases) {
    auto r = signed_record;
    c.change(r);
    EXPECT_EQ(r.verify(kTenantA, *src), false) << c.what;
    auto key = derive_tenant_key(src->master_key().value(), kTenantA);
    auto checked = r.check_signature(key);
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error().display(),
              "signature verification failed for query_id 01890a5d-ac96-774b-bcce-b302099a8057");
    EXPECT_EQ(checked.error().status(), AuditStatus::DataLoss);
  }

  // Unchanged meaning: member order inside the lineage, sub-second time.
  auto same = signed_record;
  same.query_lineage =
      nlohmann::ordered_json::parse(R"({"a":[2,1],"c":1.0,"b":{"x":0.1,"y":1e-7}})");
  same.executed_at -= milliseconds(900);
  EXPECT_EQ(same.verify(kTenantA, *src), true);

  EXPECT_EQ(signed_record.verify(kTenantB, *src), false);
  std::string other_key = kMasterHex;
  other_key[0] = 'f';
  EXPECT_EQ(signed_record.verify(kTenantA, *key_source(other_key)), false);
}

TEST(AuditSignature, NoTenantAndNoKey) {
  auto r = sample();
  r.tenant_id.reset();
  auto no_key = std::make_shared<EnvAuditKeySource>(env_from_map({}));
  // Signing stops before the key is read; verifying reads the key first.
  auto signed_result = r.sign(*no_key);
  ASSERT_FALSE(signed_result);
  EXPECT_TRUE(signed_result.error().is<AuditError::NoTenant>());
  EXPECT_EQ(signed_result.error().display(),
            "no tenant binding on the current session \u2014 bind a tenant first");
  auto verified = r.verify(kTenantA, *no_key);
  ASSERT_FALSE(verified);
  EXPECT_TRUE(verified.error().is<AuditError::MasterKeyUnavailable>());
  EXPECT_FALSE(r.verify(kTenantA, *key_source()).has_value());

  // The Verify request uses the tenant the current task runs for.
  auto good = sample();
  ASSERT_TRUE(good.sign(*key_source()));
  auto binding = db::TenantBinding::make();
  auto unbound = verify_for_current_tenant(good, binding, *key_source());
  ASSERT_FALSE(unbound);
  EXPECT_TRUE(unbound.error().is<AuditError::NoTenant>());
  db::TenantScope scope(*parse_tenant_id(kTenantA));
  EXPECT_EQ(verify_for_current_tenant(good, binding, *key_source()), true);
}

TEST(CompactJson, NumbersAndStringsAreWrittenTheStandardWay) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e-7, "1e-7"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {12.34, "12.34"},
      {0.001234, "0.001234"},
      {1.5e-7, "1.5e-7"},
      {1.234e33, "1.234e33"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compact_json(nlohmann::ordered_json(c.v)), c.text) << c.text;
  EXPECT_EQ(compact_json(nlohmann::ordered_json::parse(R"([1,-2,18446744073709551615,true,null])")),
            "[1,-2,18446744073709551615,true,null]");
  EXPECT_EQ(compact_json(nlohmann::ordered_json("q\"\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9")),
            "\"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"");
  auto canon = canonicalize_json(
      nlohmann::ordered_json::parse(R"({"ab":1,"a":{"z":1,"b":2},"B":[{"y":1,"x":2}]})"));
  EXPECT_EQ(compact_json(canon), R"({"B":[{"x":2,"y":1}],"a":{"b":2,"z":1},"ab":1})");
}

TEST(Rfc3339, WholeSecondsInUtc) {
  EXPECT_EQ(rfc3339_seconds(sys_days{2024y / May / 1} + 12h + 34min + 56s + 999999999ns),
            "2024-05-01T12:34:56Z");
  // The fraction is dropped toward the earlier second, also before 1970.
  EXPECT_EQ(rfc3339_seconds(Timestamp{} - 500ms), "1969-12-31T23:59:59Z");
  EXPECT_EQ(rfc3339_seconds(sys_days{year{1700} / March / 1} + 1s), "1700-03-01T00:00:01Z");
}

TEST(LineageBound, ReadsAnUnsignedDecimalElseTheDefault) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t bound;
  };
  const Case cases[] = {
      {std::nullopt, 8192},
      {" 100 ", 100},
      {"+100", 100},
      {"0", 0},
      {"-1", 8192},
      {"abc", 8192},
      {"", 8192},
      {"+", 8192},
      {"18446744073709551616", 8192},
      {"18446744073709551615", 18446744073709551615u},
      {"1 0", 8192},
      {"\xff", 8192},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    if (c.value) env["TAVRO_AUDIT_MAX_LINEAGE_BYTES"] = *c.value;
    EXPECT_EQ(max_lineage_bytes(env_from_map(env)), c.bound) << c.value.value_or("<unset>");
  }
}

TEST(AuditErrorTexts, DisplayAndStatus) {
  AuditError lm = AuditError::LengthMismatch{3, 2};
  EXPECT_EQ(lm.display(), "top_k_result_ids (3) and retrieval_scores (2) length mismatch");
  EXPECT_EQ(lm.status(), AuditStatus::InvalidArgument);
  AuditError big = AuditError::LineageTooLarge{8193, 8192};
  EXPECT_EQ(big.display(),
            "query_lineage exceeds maximum size (8193 bytes > 8192 bytes); store hashes/IDs only, "
            "not raw payloads");
  EXPECT_EQ(AuditError(AuditError::Storage{"x"}).display(), "storage: x");
  EXPECT_EQ(AuditError(AuditError::Broker{"x"}).display(), "trigger broker: x");
  EXPECT_EQ(AuditError(AuditError::Broker{"x"}).status(), AuditStatus::Internal);
  EXPECT_EQ(AuditError(AuditError::MasterKeyUnavailable{"d"}).status(),
            AuditStatus::FailedPrecondition);
}

}  // namespace
}  // namespace tavro::audit
