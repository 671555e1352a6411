// What the daily screen time adds up to, shown on the calculation and plan steps and sent with the answers.
import { locale, type Language } from "../i18n";

export interface OnboardingProjection {
  hoursPerYear: number;
  yearsLost: number;
  reclaimDaysPerYear: number;
}

export function dailyHours(hours: number): number {
  const whole = Math.trunc(Number.isFinite(hours) ? hours : 0);
  return Math.min(12, Math.max(0, whole));
}

export function projection(hours: number): OnboardingProjection {
  const h = dailyHours(hours);
  return {
    hoursPerYear: h * 365,
    yearsLost: Math.round((h / 24) * 80),
    reclaimDaysPerYear: Math.round((h * 0.4 * 365) / 24),
  };
}

/** A whole number with its thousands grouped as the language groups them: "2,190" in English, "2 190" (a narrow
 *  no-break space) in French. */
export function groupThousands(value: number, language: Language): string {
  return new Intl.NumberFormat(locale(language), { maximumFractionDigits: 0 }).format(Math.trunc(value));
}
