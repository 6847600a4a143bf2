// The alert settings: alerts.json beside the state (missing means off, an
// older or partial file reads, a broken one is refused and left alone, a
// failed write changes nothing), and the form check with its message for
// every refusal and the password kept, replaced or cleared.
#include "signage/store/alert_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "signage/json/json_record.h"
#include "signage/net/smtp_client.h"
#include "signage/server/alert_form.h"
#include "tests/test_util.h"

namespace signage {
namespace {

namespace fs = std::filesystem;

TEST(AlertSettingsFileTest, MissingFileMeansOffAndIsNotCreated) {
  TempDir tmp;
  Result<std::unique_ptr<AlertSettingsFile>> file = OpenAlertSettings(tmp.path());
  ASSERT_TRUE(file.has_value()) << file.error().message();
  const AlertSettings& s = *(*file)->View();
  EXPECT_EQ(s, AlertSettings{});
  EXPECT_FALSE(s.email.enabled);
  EXPECT_FALSE(s.webhook.enabled);
  EXPECT_EQ(s.dark_minutes, 15);
  EXPECT_FALSE(fs::exists(tmp.path() / "alerts.json"));
}

TEST(AlertSettingsFileTest, ReadsPartialAndNewerFiles) {
  TempDir tmp;
  ASSERT_TRUE(atomicWrite(tmp.path() / "alerts.json",
                          R"({"webhook":{"enabled":true,"url":"https://hooks.example.org/x"},)"
                          R"("futureMember":[1,2],"email":{"to":["a@example.org"]}})",
                          kOwnerOnly));
  Result<std::unique_ptr<AlertSettingsFile>> file = OpenAlertSettings(tmp.path());
  ASSERT_TRUE(file.has_value()) << file.error().message();
  const AlertSettings& s = *(*file)->View();
  EXPECT_TRUE(s.webhook.enabled);
  EXPECT_EQ(s.webhook.url, "https://hooks.example.org/x");
  EXPECT_EQ(s.email.to, std::vector<std::string>{"a@example.org"});
  EXPECT_EQ(s.email.port, 587);  // missing members keep their defaults
  EXPECT_EQ(s.dark_minutes, 15);
}

TEST(AlertSettingsFileTest, ABrokenFileIsRefusedAndKept) {
  TempDir tmp;
  const std::string broken = R"({"darkMinutes":"soon")";
  ASSERT_TRUE(atomicWrite(tmp.path() / "alerts.json", broken, kOwnerOnly));
  Result<std::unique_ptr<AlertSettingsFile>> file = OpenAlertSettings(tmp.path());
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(file.error().message().starts_with("read alert settings (preserved on disk): "))
      << file.error().message();
  EXPECT_EQ(*readFile(tmp.path() / "alerts.json"), broken);
}

TEST(AlertSettingsFileTest, AFailedWriteChangesNothing) {
  TempDir tmp;
  FailingWriter writer;
  Result<std::unique_ptr<AlertSettingsFile>> opened = OpenAlertSettings(tmp.path(), &writer);
  ASSERT_TRUE(opened.has_value());
  AlertSettingsFile& file = **opened;
  ASSERT_TRUE(file.Update([](AlertSettings& s) -> Status {
    s.dark_minutes = 20;
    return {};
  }));
  const std::string saved = *readFile(file.path());
  for (const WriteStepCase& c : kWriteStepCases) {
    SCOPED_TRACE(writeStepName(c.step));
    writer.FailAt(c.step);
    const Status s = file.Update([](AlertSettings& st) -> Status {
      st.dark_minutes = 30;
      return {};
    });
    writer.FailAt(std::nullopt);
    // Once the rename happened the new file is what a restart finds.
    EXPECT_EQ(s.has_value(), c.stands);
    EXPECT_EQ(file.View()->dark_minutes, c.stands ? 30 : 20);
    EXPECT_EQ(*readFile(file.path()) == saved, !c.stands);
    if (c.stands) {
      ASSERT_TRUE(file.Update([](AlertSettings& st) -> Status {
        st.dark_minutes = 20;
        return {};
      }));
    }
  }
}

// A state with one building, "b1".
State oneBuilding() {
  State st;
  st.buildings.emplace();
  Building b;
  b.id = "b1";
  b.name = "Main";
  st.buildings->push_back(b);
  return st;
}

// A form that passes the checks, so a test can spoil one field and know which rule answers. The
// spaces around the host, the blank recipient and the space after the last address are part of it:
// they are trimmed or dropped, not refused. The empty password without clear_password means keep
// the saved one.
AlertSettingsForm goodForm() {
  AlertSettingsForm f;
  f.dark_minutes = 20;
  f.email = EmailAlertForm{.enabled = true,
                           .host = " smtp.example.org ",
                           .port = 587,
                           .security = "starttls",
                           .username = "lobby",
                           .password = "",
                           .clear_password = false,
                           .from = "lobby@example.org",
                           .to = {"ann@example.org", " ", "bo@example.org "}};
  f.webhook = {.enabled = true, .url = "https://hooks.example.org/a"};
  f.quiet_hours = {{"b1", "22:00", "07:00"}};
  return f;
}

TEST(AlertFormTest, RefusesBadInputWithItsMessage) {
  const State st = oneBuilding();
  AlertSettings saved;
  saved.email.password = "old secret";
  struct Case {
    const char* name;
    void (*change)(AlertSettingsForm&);
    std::string message;
  };
  // Limits are tried one past their edge: 4 and 1441 for the delay of 5 to 1440, 11 recipients for
  // 10, 257 bytes for 256. A host or recipient list that holds only a blank counts as missing, not
  // as malformed.
  const Case kCases[] = {
      {"delay too short", [](AlertSettingsForm& f) { f.dark_minutes = 4; },
       "Choose a delay from 5 to 1440 minutes."},
      {"delay too long", [](AlertSettingsForm& f) { f.dark_minutes = 1441; },
       "Choose a delay from 5 to 1440 minutes."},
      {"no host", [](AlertSettingsForm& f) { f.email.host = " "; },
       "Enter the mail server's host name."},
      {"bad host", [](AlertSettingsForm& f) { f.email.host = "smtp example"; },
       "The mail server's host name is not valid."},
      {"host with a scheme", [](AlertSettingsForm& f) { f.email.host = "smtp://mail"; },
       "The mail server's host name is not valid."},
      {"port", [](AlertSettingsForm& f) { f.email.port = 0; },
       "Choose a mail server port from 1 to 65535."},
      {"security", [](AlertSettingsForm& f) { f.email.security = "none"; },
       "Choose TLS or STARTTLS for the mail server."},
      {"sender", [](AlertSettingsForm& f) { f.email.from = "lobby"; },
       "The sender address is not a valid e-mail address."},
      {"no recipient", [](AlertSettingsForm& f) { f.email.to = {" "}; },
       "Add at least one recipient address."},
      {"bad recipient",
       [](AlertSettingsForm& f) {
         // The first address is valid, so the message has to pick out the second, which has
         // nothing after the @.
         f.email.to = {"ann@example.org", "bo@"};
       },
       "Not a valid e-mail address: bo@"},
      {"eleven recipients",
       [](AlertSettingsForm& f) { f.email.to = std::vector<std::string>(11, "a@example.org"); },
       "Use at most 10 recipient addresses."},
      {"long password", [](AlertSettingsForm& f) { f.email.password = std::string(257, 'p'); },
       "The user name or password is too long (256 bytes at most)."},
      {"no URL", [](AlertSettingsForm& f) { f.webhook.url = ""; }, "Enter the webhook URL."},
      {"malformed URL", [](AlertSettingsForm& f) { f.webhook.url = "hooks.example.org/a"; },
       "The webhook URL is not a valid URL."},
      {"ftp URL", [](AlertSettingsForm& f) { f.webhook.url = "ftp://hooks.example.org/a"; },
       "The webhook URL is not a valid URL."},
      {"http elsewhere", [](AlertSettingsForm& f) { f.webhook.url = "http://hooks.example.org/a"; },
       "The webhook URL must use https (http only on this machine: localhost, 127.0.0.1 or ::1)."},
      {"unknown building", [](AlertSettingsForm& f) { f.quiet_hours[0].building_id = "b2"; },
       "Building not found."},
      {"two periods", [](AlertSettingsForm& f) { f.quiet_hours.push_back(f.quiet_hours[0]); },
       "One quiet-hours period per building."},
      {"bad time", [](AlertSettingsForm& f) { f.quiet_hours[0].end = "7:00"; },
       "Quiet hours take times as HH:MM, from 00:00 to 23:59."},
      {"empty period", [](AlertSettingsForm& f) { f.quiet_hours[0].end = "22:00"; },
       "Quiet hours need different start and end times."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh form for each case, as c.change edits it; leftovers of an earlier case could trigger
    // the wrong message.
    AlertSettingsForm f = goodForm();
    c.change(f);
    // The true says that mail can be sent here; ChecksOnlyTheChannelsInUse also passes false.
    Result<AlertSettings> r = settingsFromForm(f, saved, st, true, AlertFormCheck::forSave(f));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::kInvalidArgument);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Both channels hold a value their rules would refuse, and what decides is which channel is being
// checked: forSave goes by the enabled flags in the form, while an explicit AlertFormCheck names
// the channel whatever its flag.
TEST(AlertFormTest, ChecksOnlyTheChannelsInUse) {
  const State st = oneBuilding();
  AlertSettingsForm f = goodForm();
  f.email.enabled = false;
  f.email.from = "not an address";
  f.webhook.url = "http://hooks.example.org/a";
  f.webhook.enabled = false;
  // Switched off, a half-typed channel is kept as typed.
  Result<AlertSettings> saved = settingsFromForm(f, {}, st, true, AlertFormCheck::forSave(f));
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->email.from, "not an address");
  // A test holds its own channel to the rules, on or off, and only that one.
  Result<AlertSettings> test = settingsFromForm(f, {}, st, true, {.email = true});
  ASSERT_FALSE(test.has_value());
  EXPECT_EQ(test.error().message(), "The sender address is not a valid e-mail address.");
  f.email.from = "lobby@example.org";
  // The webhook's http URL is still there and would be refused, yet a check of e-mail alone
  // passes.
  EXPECT_TRUE(settingsFromForm(f, {}, st, true, {.email = true}).has_value());
  // Where no mail can be sent, e-mail is refused as such.
  f.email.enabled = true;
  // The sender was put right above and the webhook is off, so the missing mail support is the one
  // thing left to object to.
  Result<AlertSettings> windows = settingsFromForm(f, {}, st, false, AlertFormCheck::forSave(f));
  ASSERT_FALSE(windows.has_value());
  EXPECT_EQ(windows.error().message(), kMailNeedsLinux);
}

TEST(AlertFormTest, KeepsReplacesOrClearsThePassword) {
  const State st = oneBuilding();
  AlertSettings saved;
  saved.email.password = "old secret";
  struct Case {
    std::string password;
    bool clear;
    std::string want;
  };
  // The first secret is what was saved before. An empty field alone means unchanged, since the
  // view never gives the form a password to send back.
  const Case kCases[] = {
      {"", false, "old secret"},
      {"new secret", false, "new secret"},
      {"", true, ""},
      {"new secret", true, "new secret"},  // a typed one wins
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.password << " clear=" << c.clear);
    AlertSettingsForm f = goodForm();
    f.email.password = c.password;
    f.email.clear_password = c.clear;
    Result<AlertSettings> r = settingsFromForm(f, saved, st, true, AlertFormCheck::forSave(f));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->email.password, c.want);
    EXPECT_EQ(r->email.host, "smtp.example.org");
    EXPECT_EQ(r->email.to, (std::vector<std::string>{"ann@example.org", "bo@example.org"}));
    // The view says whether one is set, and never what it is.
    Result<std::string> view = WriteJson(viewOf(*r));
    ASSERT_TRUE(view.has_value());
    // Both the old and the new password contain this word, so one search covers whichever was
    // kept.
    EXPECT_EQ(view->find("secret"), std::string::npos);
    EXPECT_NE(view->find(c.want.empty() ? R"("passwordSet":false)" : R"("passwordSet":true)"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace signage
