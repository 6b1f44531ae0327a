// Webhook signatures against values computed outside this code, at the time
// the tests were written, by two independent routes that agreed:
//   python3 -c 'import hmac,hashlib,base64,sys; print(base64.b64encode(
//       hmac.new(KEY, BODY, hashlib.sha256).digest()).decode())'
//   printf '%s' BODY | openssl dgst -sha256 -hmac KEY -binary | base64
// and RFC 4231's test case 2 for the hex form.

#include "service/notify/signature.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "service/notify/notify_error.hpp"

namespace {

using service::notify::sign_body;
using service::notify::verify_shopify_hmac;

// These are std::string rather than views because the cases below hold their secrets as a vector
// of strings.
const std::string kCurrent = "shpss_current_0123456789abcdef";
const std::string kPrevious = "shpss_previous_fedcba9876543210";
constexpr std::string_view kBody =
    R"({"id":820982911946154508,"email":"jon@doe.ca","topic":"orders/updated"})";
// A SHA-256 digest has 32 bytes, which base64 writes as 43 digits and one "=". Those digits hold
// 258 bits, so the last one has two spare bits that must be zero; the non-canonical case below
// sets one of them.
constexpr std::string_view kBodyUnderCurrent = "SY3FK4TmRkraNaVAuLsmQFuAbu6XfgzLJlTOoqmd0Bo=";
constexpr std::string_view kBodyUnderPrevious = "AR5ohBnixKaOE4KB8lACXPab9N5RzGbOajgZBKXHdiI=";
constexpr std::string_view kEmptyUnderCurrent = "9BmNPTXx82bgy4VyULnzCLbxJZR37dMs/7tD6P3V0Bc=";
// "a\0b\xff\xfe": the raw bytes count, NUL and invalid UTF-8 included.
constexpr std::string_view kBinaryBody{"a\0b\xff\xfe", 5};
// The body's length of 5 is given explicitly: without it the view would end at the NUL and hold
// only "a".
constexpr std::string_view kBinaryUnderCurrent = "ogQ3XWSS5efHs6U2QXYfYDBK0gguMnfpbkoH/QdwPGo=";
constexpr std::string_view kUtf8Body = "caf\u00e9 \u2713";
// The text is nine bytes in UTF-8: "caf" takes 3, the accented letter 2, the blank 1 and the check
// mark 3. The signature holds only if the compiler encodes its literals that way.
constexpr std::string_view kUtf8UnderCurrent = "MPlhQtfcmdMh6AcrkvPJHIcfM/F5p4iSBY1zyyzYGmo=";
// kBody with blanks round it: they are part of the signed bytes.
constexpr std::string_view kPaddedBody =
    " \t{\"id\":820982911946154508,\"email\":\"jon@doe.ca\",\"topic\":\"orders/updated\"}\t ";
constexpr std::string_view kPaddedUnderCurrent = "7acGJe1IvLmQqSqwOP2RfB6G6hOXlIM9+hyXzvPnx5c=";
// kBody under the empty key: what a forger sends to a check that also
// tries an empty secret.
constexpr std::string_view kBodyUnderEmptyKey = "Vnv77FN+iJHaVv9mUF8x71bt4Z6Grfb7a7nZRyg9VIM=";

// One call of verify_shopify_hmac and its expected result. The body and the header are views, so
// they must refer to constants or literals that outlive the table.
struct Case {
    const char* name;
    std::string_view body;
    std::string_view header;
    std::vector<std::string> secrets;
    bool valid;
};

TEST(VerifyShopifyHmac, AcceptsOnlyTheHmacOfTheRawBodyUnderAGivenSecret) {
    const std::vector<std::string> both{kCurrent, kPrevious};
    // A signature counts if it matches under one of the given secrets, whatever their order, which
    // is what lets the old secret stay valid during a rotation. Blanks are treated differently on
    // the two sides: round the header they are ignored, round the body they are signed bytes. An
    // empty secret does not match even a signature correctly made with the empty key. Apart from
    // its outer blanks the header must be the exact 44 characters: hex, base64url, missing padding
    // and trailing text all fail. The header with a NUL gets the explicit length 45, the 44
    // characters plus the NUL, so that the part after it is not lost.
    const Case cases[] = {
        {"current secret", kBody, kBodyUnderCurrent, {kCurrent}, true},
        {"rotation: signed with the current, both configured", kBody, kBodyUnderCurrent, both,
         true},
        {"rotation: signed with the previous, both configured", kBody, kBodyUnderPrevious, both,
         true},
        {"rotation: previous given first", kBody, kBodyUnderCurrent, {kPrevious, kCurrent}, true},
        {"signed with the previous, only the current configured",
         kBody,
         kBodyUnderPrevious,
         {kCurrent},
         false},
        {"wrong secret", kBody, kBodyUnderCurrent, {"shpss_someone_else"}, false},
        {"no secrets", kBody, kBodyUnderCurrent, {}, false},
        {"empty secret never matches", kBody, kBodyUnderCurrent, {"", kPrevious}, false},
        {"empty body", "", kEmptyUnderCurrent, {kCurrent}, true},
        {"empty body, signature of another", "", kBodyUnderCurrent, {kCurrent}, false},
        {"binary body", kBinaryBody, kBinaryUnderCurrent, {kCurrent}, true},
        {"UTF-8 body", kUtf8Body, kUtf8UnderCurrent, {kCurrent}, true},
        {"body changed by one byte",
         R"({"id":820982911946154509,"email":"jon@doe.ca","topic":"orders/updated"})",
         kBodyUnderCurrent,
         {kCurrent},
         false},
        {"body with a trailing newline",
         std::string_view("{\"id\":820982911946154508,\"email\":\"jon@doe.ca\","
                          "\"topic\":\"orders/updated\"}\n"),
         kBodyUnderCurrent,
         {kCurrent},
         false},
        {"blanks around the body are signed", kPaddedBody, kPaddedUnderCurrent, {kCurrent}, true},
        {"blanks around the body: the signature of the body without them",
         kPaddedBody,
         kBodyUnderCurrent,
         {kCurrent},
         false},
        {"the empty key's signature", kBody, kBodyUnderEmptyKey, {kCurrent}, false},
        {"the empty key's signature, an empty secret configured",
         kBody,
         kBodyUnderEmptyKey,
         {"", kCurrent},
         false},
        {"the empty key's signature, no secrets", kBody, kBodyUnderEmptyKey, {}, false},
        {"blanks around the header",
         kBody,
         " \tSY3FK4TmRkraNaVAuLsmQFuAbu6XfgzLJlTOoqmd0Bo= ",
         {kCurrent},
         true},
        {"empty header", kBody, "", {kCurrent}, false},
        {"truncated: padding dropped",
         kBody,
         "SY3FK4TmRkraNaVAuLsmQFuAbu6XfgzLJlTOoqmd0Bo",
         {kCurrent},
         false},
        {"truncated to half", kBody, "SY3FK4TmRkraNaVAuLsmQF", {kCurrent}, false},
        {"one character garbled",
         kBody,
         "SY3FK4TmRkraNaVAuLsmQFuAbu7XfgzLJlTOoqmd0Bo=",
         {kCurrent},
         false},
        {"non-canonical: the same bytes to a lenient decoder",
         kBody,
         "SY3FK4TmRkraNaVAuLsmQFuAbu6XfgzLJlTOoqmd0Bp=",
         {kCurrent},
         false},
        {"not base64 at all",
         kBody,
         "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!=",
         {kCurrent},
         false},
        {"base64url alphabet",
         kBinaryBody,
         "ogQ3XWSS5efHs6U2QXYfYDBK0gguMnfpbkoH_QdwPGo=",
         {kCurrent},
         false},
        {"hex instead of base64",
         kBody,
         "498dc52b84e6464ada35a540b8bb26405b806eee977e0ccb2654cea2a99dd01a",
         {kCurrent},
         false},
        {"a longer header that starts with the right one",
         kBody,
         "SY3FK4TmRkraNaVAuLsmQFuAbu6XfgzLJlTOoqmd0Bo=SY3F",
         {kCurrent},
         false},
        {"NUL inside the header",
         kBody,
         std::string_view("SY3FK4TmRkraNaVAuLsmQFuAbu6XfgzLJlTOoqm\0d0Bo=", 45),
         {kCurrent},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Malformed headers must come back as false: an exception from the call would fail the
        // test just as a wrong answer does.
        EXPECT_EQ(verify_shopify_hmac(c.body, c.header, c.secrets), c.valid);
    }
}

// Signing gives 64 hex digits where the header carries base64, so the two forms are not
// interchangeable. The result for kBody is the very text that the table above refuses as a header.
TEST(SignBody, IsTheLowerCaseHexHmacOfTheExactBytes) {
    // RFC 4231, test case 2.
    EXPECT_EQ(sign_body("what do ya want for nothing?", "Jefe"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // The same digests as the base64 vectors above.
    EXPECT_EQ(sign_body(kBody, kCurrent),
              "498dc52b84e6464ada35a540b8bb26405b806eee977e0ccb2654cea2a99dd01a");
    EXPECT_EQ(sign_body("", kCurrent),
              "f4198d3d35f1f366e0cb857250b9f308b6f1259477edd32cffbb43e8fdd5d017");
    // The view carries its length, so the NUL and the two bytes after the "b" enter the digest
    // too.
    EXPECT_EQ(sign_body(kBinaryBody, kCurrent),
              "a204375d6492e5e7c7b3a53641761f60304ad2082e3277e96e4a07fd07703c6a");
    // HMAC itself works with an empty key, and the result would be a signature that anyone can
    // compute. Signing therefore throws, where verification passes over the empty secret and
    // returns false.
    EXPECT_THROW(sign_body(kBody, ""), service::notify::NotifyError);
}

}  // namespace
