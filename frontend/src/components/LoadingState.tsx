import { Spinner } from './Spinner';
import styles from './States.module.css';

export function LoadingState({ label }: { label: string }) {
  return (
    <div role="status" aria-label={label} className={styles.loading}>
      <Spinner size={20} />
      <span>{label}</span>
    </div>
  );
}
