/*
 * Checks endpoint descriptions built through the api and param builders: parameter order and case,
 * wildcard-driven requirement, and the exact JSON, including localised rules.
 */
#include "vusk/description.h"

#include <gtest/gtest.h>

#include "vusk/api/api.h"
#include "vusk/internal/i18n.h"
#include "vusk/param/checkers.h"

namespace vusk {
namespace {

using Json = nlohmann::ordered_json;

// The POST handler takes five parameters with mixed-case names; DELETE is hidden, so it should not
// appear in any description.
api::API Auth() {
  const auto cookie = param::New<std::string>("cookie").IsRequired().WithHelp("COOKIE");
  return api::New("/auth").WithHandlers(
      handler::POST(param::New<std::string>("token"), param::New<param::Int>("PID").IsRequired(), cookie,
                    param::New<std::string>("Login"), param::New<std::string>("dialog"))
          .WithHelp("register an escort"),
      handler::DELETE(cookie).IsHidden());
}

TEST(Spec, ParamSpecIsSortedByName) {
  const auto auth = Auth();
  const auto& post = auth.Handlers().at("POST");
  std::vector<std::string> names;
  for (const auto& p : post.ParamSpec(nullptr)) names.push_back(p.Name);
  // "PID" and "Login" appear lower-cased and every name is sorted, independent of the order of
  // declaration.
  EXPECT_EQ(names, (std::vector<std::string>{"cookie", "dialog", "login", "pid", "token"}));
}

TEST(Spec, WildcardsMakeParametersRequired) {
  const auto download = api::New("/download/{token}/{rest...}")
                            .WithHandlers(handler::GET(param::New<std::string>("TOKEN"), param::New<std::string>("rest")));
  const auto specs = download.Spec(nullptr);
  ASSERT_EQ(specs.size(), 1u);
  ASSERT_EQ(specs[0].Params.size(), 2u);
  EXPECT_EQ(specs[0].Params[0].Name, "rest");
  // Only the {token} wildcard makes its parameter required here; "rest" stays optional even though
  // {rest...} is in the path.
  EXPECT_FALSE(specs[0].Params[0].Required);
  EXPECT_EQ(specs[0].Params[1].Name, "token");
  EXPECT_TRUE(specs[0].Params[1].Required);
  // PathArgs keeps the order in the path pattern, not the sorted order of the parameters.
  EXPECT_EQ(download.PathArgs(), (std::vector<std::string>{"token", "rest"}));
}

TEST(Spec, JSONForm) {
  auto a = Auth();
  a.WithHandlers(handler::GET(param::New<std::string>("cookie")
                                  .WithDefault("none")
                                  .WithCheckers(param::LenBytes(1, 22), param::Lowercase()))
                     .WithHelp("look up\n\n  the sign-in of %s", "a cookie")
                     .WithReplySpec(RawReply(404).WithHelp("gone"), Reply(200).WithData(Json{{"login", "x"}})));
  // Tag types "Group" and "group" normalise to one key, so both texts share a single list.
  a.WithTags(tag::Tag{"Group", "auth"}, tag::Tag{"group", "control"});
  nlohmann::ordered_json j = a.Spec(nullptr);
  // Expected facts: GET is listed before POST and DELETE is absent; the help is split at the blank
  // line and formatted with its argument; the 200 reply comes first although it was given second;
  // the raw 404 has an empty mime.
  EXPECT_EQ(j.dump(),
            R"([{"tags":{"group":["auth","control"]},"endpoint":"/auth","method":"GET","help":["look up","the sign-in of a cookie"],)"
            R"("params":[{"default":"none","name":"cookie","type":"string","rules":[["length between 1~22 bytes"],)"
            R"(["consists of lowercase English letters"]],"required":false}],)"
            R"("output":[{"spec":{"code":200,"data":{"login":"x"}},"mime":"application/json","raw":false},)"
            R"({"spec":{"code":404,"mesg":"gone","raw":true},"mime":"","raw":true}]},)"
            R"({"tags":{"group":["auth","control"]},"endpoint":"/auth","method":"POST","help":["register an escort"],)"
            R"("params":[{"name":"cookie","type":"string","help":["COOKIE"],"required":true},)"
            R"({"name":"dialog","type":"string","required":false},{"name":"login","type":"string","required":false},)"
            R"({"name":"pid","type":"int","required":true},{"name":"token","type":"string","required":false}]}])");
  // Printed for a Chinese reader, the rules speak Chinese.
  const auto zh = internal::NewPrinter("zh-Hans");
  // The same description printed with a zh-Hans printer yields translated rule text.
  const auto specs = a.Spec(zh.get());
  EXPECT_EQ(specs[0].Params[0].Rules[0], std::vector<std::string>{"长度必须在1~22字节之间"});
}

}  // namespace
}  // namespace vusk
