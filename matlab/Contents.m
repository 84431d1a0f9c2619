% drovak: one Monte-Carlo simulation of a panel of agents per call.
%
% Simulation
%   drovak_simulate      - Run one panel simulation from a model struct.
%   drovak_example_model - A valid, realistic panel model for drovak_simulate.
%   drovak_draws         - The draws a seeded call makes, as the model's draw fields.
%   drovak_mex           - The module itself: the arguments in order, the history.
%
% Results
%   drovak_summary       - Agents per state and entrants of a simulated history.
%   drovak_plot_states   - Plot the states and entrants of a history to PNG.
%   drovak_table         - A history as a long table, one row per slot and period.
%
% Tables (generated from the C++ library when the project is built)
%   drovak_arguments     - The positional arguments of drovak_mex, in order.
%   drovak_fields        - The fields of a history, by number.
%   drovak_states        - The state codes of a history's state field.
