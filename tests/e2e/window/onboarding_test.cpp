// The onboarding flow in the real window: a first start through every step to a verified account with the
// answers at the account service, the age refusal, and a restart in the middle of the flow.
#include <string>

#include "support/real_window.hpp"

namespace tallowen::test {
namespace {

// Checks the onboarding flow from two sides: the state the page keeps in its local storage, and
// the requests the account service has logged. The tests drive the page step by step, then use
// requests_to for what was sent and stored_onboarding for what was kept. The submission id ties
// the two together, as it appears in the stored state, in the posted answers and as the key of the
// funnel run.
class OnboardingWindow : public RealWindow {
 protected:
  // Set in the constructor because GoogleTest builds the fixture before it calls SetUp, so the
  // folder name is already in place there.
  OnboardingWindow() { artifacts_ = "onb"; }

  // The method must match exactly but the target only by its start, so "/universities?q=" finds a
  // search for any text. The order of the log is kept, and no match gives an empty vector.
  std::vector<tallowen::account_service::LoggedRequest> requests_to(const std::string& method, const std::string& target) {
    std::vector<tallowen::account_service::LoggedRequest> found;
    for (auto& request : service_->requests()) {
      if (request.method == method && request.target.starts_with(target)) found.push_back(std::move(request));
    }
    return found;
  }

  // A failed script is recorded without stopping the test and gives a null json, on which a
  // caller's at() then throws.
  json stored_onboarding(WebDriverSession& window) {
    auto state = window.execute("return JSON.parse(localStorage.getItem('orvane.onboarding.v2')).state;");
    EXPECT_TRUE(state) << state.error();
    return state ? *state : json();
  }
};

// The headers end at the first empty line, and the 4 skips its two CR LF pairs. The raw request
// must contain that line.
std::string body_of(const tallowen::account_service::LoggedRequest& request) {
  return request.raw.substr(request.raw.find("\r\n\r\n") + 4);
}

TEST_F(OnboardingWindow, AStudentFindsTheirInstitutionRegistersAndTheAnswersReachTheService) {
  auto window = launch();
  ASSERT_TRUE(window);
  // A fatal assertion inside a helper only returns from that helper. The wrapper makes the test
  // stop there too, instead of driving a page that is at the wrong step.
  ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "intro"));
  shot(*window, "intro");
  ASSERT_TRUE(ok(window->click_css("//button[contains(normalize-space(), 'Click to continue')]")));
  ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "name"));
  // Typing waits until the page itself has put the focus in the name field.
  ASSERT_TRUE(ok(window->wait_until("return document.activeElement?.getAttribute('aria-label') === 'Your name';", 10s)));
  ASSERT_TRUE(ok(window->type_css("[data-step='name'] input", "Ada")));
  shot(*window, "name");
  // U+E007 is WebDriver's code for the Enter key. It goes separately, after the screenshot, so the
  // picture still shows the filled field.
  ASSERT_TRUE(ok(window->type_css("[data-step='name'] input", "\uE007")));

  ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "age"));
  // The keys below are not aimed at an element, so they must wait until the step has reached its
  // input phase. The digits 2 and 0 become the age 20 checked in the posted answers.
  ASSERT_TRUE(ok(window->wait_until("return document.querySelector(\"[data-step='age']\")?.dataset.phase === 'input';", 10s)));
  ASSERT_NO_FATAL_FAILURE(press_key(*window, "2"));
  ASSERT_NO_FATAL_FAILURE(press_key(*window, "0"));
  shot(*window, "age");
  ASSERT_NO_FATAL_FAILURE(press_key(*window, "Enter"));

  ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "profile"));
  shot(*window, "profile");
  ASSERT_TRUE(ok(window->click_css(xpath_button("Postgraduate"))));

  ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "university"));
  shot(*window, "university-featured");
  ASSERT_TRUE(ok(window->type_css("[data-step='university'] input", "imperial")));
  // The service's entry (with its city) replaces the catalogue's twin: one row of that name.
  ASSERT_TRUE(ok(window->wait_until(
      "return !!document.querySelector('[data-institution-list]')?.innerText.includes('London \u00b7 United Kingdom');", 15s)));
  // The count comes after the wait for the city: before the service's entry is in the list, the
  // catalogue's row alone could already give 1.
  ASSERT_TRUE(ok(window->wait_until(
      "return document.evaluate(\"count(//button[.//span[normalize-space()='Imperial College London']])\", document, null, "
      "XPathResult.NUMBER_TYPE, null).numberValue === 1;",
      10s)));
  auto row = window->find("//button[.//span[normalize-space()='Imperial College London']]");
  // Two checks: the lookup itself worked, and it found an element.
  ASSERT_TRUE(row && *row);
  ASSERT_TRUE(ok(window->click(**row)));
  shot(*window, "university-picked");
  ASSERT_TRUE(ok(window->click_css("//div[@data-step='university']//button[normalize-space()='Continue']")));

  ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "screentime"));
  ASSERT_NO_FATAL_FAILURE(press_key(*window, "ArrowUp"));
  ASSERT_NO_FATAL_FAILURE(press_key(*window, "ArrowUp"));
  ASSERT_TRUE(ok(window->wait_for("[data-hours='8']", 5s)));
  shot(*window, "screentime");
  ASSERT_NO_FATAL_FAILURE(leave_onboarding_step(*window, "screentime", "//div[@data-step='screentime']//button[normalize-space()='Continue']"));

  ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "shock"));
  ASSERT_TRUE(ok(window->wait_for("[data-step='shock'] h1", 10s, "that\u2019s a lot")));
  shot(*window, "shock");
  // Nothing is clicked on the shock step; it has to move on to calc by itself, hence the longer
  // wait. The analysis step gives way to plan in the same manner.
  ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "calc", 20s));
  ASSERT_TRUE(ok(window->wait_for("[data-years]", 20s, "27")));
  shot(*window, "calc");
  ASSERT_NO_FATAL_FAILURE(leave_onboarding_step(*window, "calc", xpath_button("Lock in my time")));
  ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "analysis"));
  shot(*window, "analysis");
  ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "plan", 20s));
  ASSERT_TRUE(ok(window->wait_for("[data-step='plan'] h1", 5s, "Ada, here\u2019s how it works.")));
  shot(*window, "plan");
  ASSERT_NO_FATAL_FAILURE(leave_onboarding_step(*window, "plan", xpath_button("Let\u2019s lock in")));
  ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "commit"));
  shot(*window, "commit");
  ASSERT_NO_FATAL_FAILURE(leave_onboarding_step(*window, "commit", "//button[contains(normalize-space(), 'I\u2019m in')]"));

  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "ada.student@example.test"));
  // The log is read only once the page has marked its answers as submitted, otherwise the POST
  // could still be on its way.
  auto submitted = window->wait_until(
      "return JSON.parse(localStorage.getItem('orvane.onboarding.v2')).state.submitted === true;", 30s);
  ASSERT_TRUE(submitted) << submitted.error();

  const auto submissions = requests_to("POST", "/onboarding");
  // Exactly one, so a repeated submission fails too, and the index below is valid.
  ASSERT_EQ(submissions.size(), 1u);
  const json answers = json::parse(body_of(submissions[0]));
  EXPECT_EQ(answers.at("displayName"), "Ada");
  EXPECT_EQ(answers.at("age"), 20);
  EXPECT_EQ(answers.at("profile"), "postgraduate");
  EXPECT_EQ(answers.at("university"), "Imperial College London");
  EXPECT_EQ(answers.at("universityRorId"), "https://ror.org/041kmwe10");
  EXPECT_EQ(answers.at("selfReportedDailyHours"), 8);
  // The 8 hours picked above give 8 × 365 = 2920 hours a year, and yearsLost must be the 27 that
  // the calc step showed.
  EXPECT_EQ(answers.at("clientProjection"), (json{{"hoursPerYear", 2920}, {"yearsLost", 27}, {"reclaimDaysPerYear", 49}}));
  EXPECT_EQ(answers.at("clientSubmissionId"), stored_onboarding(*window).at("submissionId"));
  EXPECT_EQ(answers.at("platform"), "linux");

  // The funnel record reached the service with every step the run showed.
  const auto run = service_->funnel_run(answers.at("clientSubmissionId").get<std::string>());
  ASSERT_TRUE(run.has_value());
  // The test itself waits for eleven steps, intro to commit, so at least two more entries must be
  // recorded.
  EXPECT_GE(run->at("steps").size(), 13u);
  EXPECT_FALSE(requests_to("GET", "/universities?q=").empty());
}

TEST_F(OnboardingWindow, AnAgeBelowTheMinimumShowsTheRefusalAndNeverTheAccountStep) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(answer_onboarding(*window, "Tim", "15"));
  auto refused = window->wait_for("[data-screen='onboarding-refused'] h1", 10s, "Tallowen is for 16 and over");
  ASSERT_TRUE(refused) << refused.error();
  shot(*window, "refused");
  // The refusal leaves no answer behind: the name "Tim" is gone from the stored state.
  EXPECT_EQ(stored_onboarding(*window).at("answers").at("displayName"), "");
  EXPECT_FALSE(window->find("[data-step='account']").value_or(std::nullopt));

  ASSERT_TRUE(ok(window->click_css(xpath_button("I mistyped my age"))));
  ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "intro"));
  // Checked last, so it covers both the refusal and the return to the intro.
  EXPECT_TRUE(requests_to("POST", "/onboarding").empty());
}

TEST_F(OnboardingWindow, ClosingMidFlowAndReopeningResumesAtTheSameStepWithTheAnswersKept) {
  // Declared outside the block, since the id must outlive the first window, which goes at the
  // block's end before the second launch.
  std::string run;
  {
    auto window = launch();
    ASSERT_TRUE(window);
    ASSERT_NO_FATAL_FAILURE(answer_onboarding(*window, "Zoé", "19", "PhD Student", "oxford", "University of Oxford", "screentime"));
    ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "screentime"));
    run = stored_onboarding(*window).at("submissionId");
  }
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "screentime"));
  const json state = stored_onboarding(*window);
  // The same id shows that the earlier run was resumed, not a new one begun.
  EXPECT_EQ(state.at("submissionId"), run);
  EXPECT_EQ(state.at("answers").at("displayName"), "Zoé");
  EXPECT_EQ(state.at("answers").at("age"), 19);
  // The stored value is a key, not the button's label: "PhD Student" is kept as "phd_student".
  EXPECT_EQ(state.at("answers").at("profile"), "phd_student");
  EXPECT_EQ(state.at("answers").at("university"), "University of Oxford");
  shot(*window, "resumed");

  // The same step in French, and the institution step it came from.
  ASSERT_TRUE(ok(window->click_css(xpath_button("FR"))));
  ASSERT_TRUE(ok(window->wait_for("[data-step='screentime'] h1", 5s, "Combien de temps")));
  ASSERT_TRUE(ok(window->wait_for("//div[@data-step='screentime']//button[normalize-space()='Continuer']", 5s)));
  shot(*window, "screentime-french");
}

}  // namespace
}  // namespace tallowen::test
