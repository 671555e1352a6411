import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, describe, expect, it } from "vitest";
import { setLanguage } from "../i18n";
import { FriendsLauncher } from "./FriendsLauncher";

function renderLauncher() {
  render(
    <MemoryRouter initialEntries={["/"]}>
      <Routes>
        <Route path="/" element={<FriendsLauncher />} />
        <Route path="/study-room" element={<p>room page</p>} />
      </Routes>
    </MemoryRouter>,
  );
}

afterEach(() => act(() => setLanguage("en")));

describe("the study-room launcher", () => {
  it("shows its title and subtitle and opens the study room page", () => {
    renderLauncher();
    const launcher = screen.getByRole("button", { name: /^Focus with Friends/ });
    expect(launcher).toHaveClass("ov-friends-launcher");
    expect(launcher).toHaveTextContent("One timer. One mode. Your own apps.");
    fireEvent.click(launcher);
    expect(screen.getByText("room page")).toBeInTheDocument();
  });

  it("reads in French", () => {
    act(() => setLanguage("fr"));
    renderLauncher();
    expect(screen.getByRole("button", { name: /^Se concentrer entre amis/ })).toHaveTextContent("Un minuteur. Un mode. Tes propres applis.");
  });
});
