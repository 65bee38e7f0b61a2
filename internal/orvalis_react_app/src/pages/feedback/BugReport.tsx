import FeedbackForm from './FeedbackForm';

export default function BugReport() {
  return <FeedbackForm kind="bug" />;
}
