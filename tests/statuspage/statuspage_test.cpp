#include "statuspage/statuspage.h"

#include <gtest/gtest.h>

#include <string>

#include "core/build_info.h"

namespace bw::statuspage {
namespace {

TEST(StatusPage, IsOneSelfContainedDocument) {
  const std::string page(statusPageHtml());
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_LT(page.size(), 16u * 1024);
  EXPECT_NE(page.find("<title>Brackenwatcher \u2014 local agent</title>"), std::string::npos);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  // Style and script are inline; nothing is loaded from elsewhere.
  for (const char* external : {"<link", " src=", "@import", "url(", "//fonts.", "Authorization"}) {
    EXPECT_EQ(page.find(external), std::string::npos) << external;
  }
}

TEST(StatusPage, LinksTheFullDashboardOfTheBuild) {
  const std::string page(statusPageHtml());
  const std::string link = std::string("href=\"") + build::kSiteOrigin + "/dashboard\"";
  EXPECT_NE(page.find(link), std::string::npos) << link;
  EXPECT_EQ(page.find("@BW_"), std::string::npos);
  // The only absolute address in the page is that link.
  EXPECT_EQ(page.find("http"), page.find(build::kSiteOrigin));
  EXPECT_EQ(page.find("http", page.find(build::kSiteOrigin) + 1), std::string::npos);
}

}  // namespace
}  // namespace bw::statuspage
