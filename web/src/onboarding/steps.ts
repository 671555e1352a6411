// What every onboarding step receives.
export interface StepProps {
  active: boolean;
  onAdvance: () => void;
  onExit?: () => void;
}
