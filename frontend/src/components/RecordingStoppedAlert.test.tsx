import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { installFakeBridge } from '../testing/fakeBridge';
import { RecordingStoppedAlert } from './RecordingStoppedAlert';

describe('RecordingStoppedAlert', () => {
  it('shows the reason of a recording that stopped on its own until dismissed', () => {
    const bridge = installFakeBridge({});
    render(<RecordingStoppedAlert />);
    expect(screen.queryByRole('alert')).toBeNull();
    act(() => bridge.emit('recording-stopped', [{ id: 3, reason: 'recording stopped: disk full' }]));
    expect(screen.getByRole('alert').textContent).toContain('recording stopped: disk full');
    fireEvent.click(screen.getByRole('button', { name: /close/i }));
    act(() => undefined);
    expect(screen.queryByText('recording stopped: disk full')).toBeNull();
  });
});
