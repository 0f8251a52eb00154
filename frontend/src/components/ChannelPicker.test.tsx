import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import { ChannelPicker } from './ChannelPicker';
import type { ChannelOption } from '../lib/channelOptions';

function opt(sensorId: number, channel: number, online = true): ChannelOption {
  return {
    sensorId,
    sensorHash: 'H' + sensorId,
    channel,
    online,
    name: `Channel ${channel}`,
    sensorName: `Sensor ${sensorId}`,
    unit: '',
    label: `Ch ${channel}: Channel ${channel}`,
  };
}

const twoSensors = [opt(1, 1), opt(1, 2), opt(2, 1, false)];

describe('ChannelPicker', () => {
  it('applies the chosen keys in selection order, initial keys first', () => {
    const onConfirm = vi.fn();
    render(
      <ChannelPicker
        open
        title="Pick"
        multiple
        channelOptions={twoSensors}
        initialSelection={['2:H2:1']}
        onClose={() => {}}
        onConfirm={onConfirm}
      />,
    );
    expect(screen.getByText('offline')).toBeTruthy();
    expect(screen.getByText('SN 1 | Hash H1')).toBeTruthy();
    fireEvent.click(screen.getAllByText('Ch 2: Channel 2')[0]);
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    expect(onConfirm).toHaveBeenCalledWith(['2:H2:1', '1:H1:2']);
  });

  it('disables Apply while nothing is selected and shows the empty text without options', () => {
    render(<ChannelPicker open title="Pick" multiple channelOptions={[]} onClose={() => {}} onConfirm={() => {}} />);
    expect(screen.getByText('No channels available.')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Apply' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('starts collapsed with more than three sensors and resets only when reopened', () => {
    const four = [opt(1, 1), opt(2, 1), opt(3, 1), opt(4, 1)];
    const props = { title: 'Pick', multiple: false, channelOptions: four, onClose: () => {}, onConfirm: () => {} };
    const { rerender } = render(<ChannelPicker {...props} open initialSelection={['1:H1:1', '2:H2:1']} />);
    expect(screen.getAllByRole('button', { name: 'Expand sensor' })).toHaveLength(4);
    expect(screen.queryByText('Ch 1: Channel 1')).toBeNull();
    fireEvent.click(screen.getAllByRole('button', { name: 'Expand sensor' })[1]);
    fireEvent.click(screen.getByText('Ch 1: Channel 1'));
    // A redraw while open keeps the user's state.
    rerender(<ChannelPicker {...props} open initialSelection={['1:H1:1', '2:H2:1']} />);
    expect(screen.getAllByRole('button', { name: 'Collapse sensor' })).toHaveLength(1);
    rerender(<ChannelPicker {...props} open={false} initialSelection={['1:H1:1']} />);
    rerender(<ChannelPicker {...props} open initialSelection={['1:H1:1']} />);
    expect(screen.getAllByRole('button', { name: 'Expand sensor' })).toHaveLength(4);
  });
});
