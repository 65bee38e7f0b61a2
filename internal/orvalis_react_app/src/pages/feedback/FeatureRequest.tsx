import FeedbackForm from './FeedbackForm';

export default function FeatureRequest() {
  return <FeedbackForm kind="feature" />;
}
