export { FeatureRequestCard, FeatureBoardCard, FeatureBoardPill } from "./FeatureRequestCard";
export { FeatureBoardDialog, toggledVote, statusKey } from "./FeatureBoardDialog";
export { listFeedback, submitFeedback, voteFeedback, unvoteFeedback, type FeatureRequest } from "./bindings";
