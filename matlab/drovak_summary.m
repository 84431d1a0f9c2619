function s = drovak_summary(history)
%DROVAK_SUMMARY Agents per state and entrants of a simulated history.
%   S = DROVAK_SUMMARY(HISTORY) takes the N x F x (T+1) result of
%   DROVAK_SIMULATE (F the fields of DROVAK_FIELDS; an N x F matrix counts
%   as T = 0) and returns a struct:
%     n_agents   N, the slots of the panel
%     n_periods  T
%     states     one row per state of DROVAK_STATES, in code order, by
%                T+1: states(k+1, s) is the number of slots in state k in
%                slice s (slice 1 is the initial panel)
%     empty      1 x (T+1): slots holding no agent in slice s (a state that
%                is no code of DROVAK_STATES, or an all-zero record)
%     entrants   1 x T: entrants(t) is the number of agents that entered in
%                period t, i.e. slots of slice t+1 whose identifier is not
%                the one the slot's agent had in slice t
%     state_names   1 x 5 cell: the names of the rows of states ('IDLE',
%                ...; as DROVAK_STATES)
%     state_labels  1 x 5 cell: their short labels ('idle', ...)
%     by_state   the rows of states by name: by_state.TRACK1 is states(2, :)
%   An agent that survives a period keeps its identifier bit for bit, and an
%   agent that exits is replaced in the same slot by a newly numbered
%   entrant, so comparing each slot's identifier with the slice before finds
%   the entrants. (An entrant whose new number happens to equal the
%   identifier the caller gave that slot's agent in slice 1 cannot be told
%   apart from it.)
%
%   Example:
%     s = drovak_summary(drovak_simulate(drovak_example_model('N', 1000)));
%     s.states(:, end)'     % agents per state after the last period
%     s.by_state.IDLE       % idle agents in each slice
%
%   See also DROVAK_SIMULATE, DROVAK_PLOT_STATES, DROVAK_STATES.

  [fields, f] = drovak_fields();
  states = drovak_states();
  codes = [states.code];
  if ~isnumeric(history) || ~isreal(history) || ndims(history) > 3 || ...
     size(history, 2) ~= numel(fields)
    error('drovak:summary:history', ...
          'drovak_summary: the history must be a real N x %d x (T+1) array', ...
          numel(fields));
  end
  history = double(history);
  N = size(history, 1);
  slices = size(history, 3);
  s.n_agents = N;
  s.n_periods = slices - 1;
  ids = reshape(history(:, f.agent_id, :), N, slices);
  state = reshape(history(:, f.state, :), N, slices);
  carried = history(:, [fields([fields.carried]).number], :);
  vacant = reshape(all(carried == 0, 2), N, slices);  % -0.0 is 0, NaN is not
  s.states = zeros(numel(codes), slices);
  for k = 1:numel(codes)
    s.states(k, :) = sum(state == codes(k) & ~vacant, 1);
  end
  s.empty = N - sum(s.states, 1);
  s.entrants = zeros(1, 0);
  s.state_names = {states.name};
  s.state_labels = {states.label};
  s.by_state = cell2struct(num2cell(s.states, 2), s.state_names', 1);
  if slices < 2
    return;
  end
  % A slot with an agent in slice t whose identifier changed bit for bit
  % (so NaN identifiers and -0.0 compare as themselves) took an entrant.
  % ismember matches exactly: NaN and fractions are no state.
  occupied = ismember(state(:, 1:end - 1), codes) & ~vacant(:, 1:end - 1);
  before = typecast(reshape(ids(:, 1:end - 1), [], 1), 'uint64');
  after = typecast(reshape(ids(:, 2:end), [], 1), 'uint64');
  changed = reshape(before ~= after, N, slices - 1);
  s.entrants = sum(occupied & changed, 1);
end
