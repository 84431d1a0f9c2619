function expect(cond, varargin)
%EXPECT Raise drovak:test with the message sprintf(VARARGIN{:}) unless COND.
  if ~cond
    error('drovak:test', varargin{:});
  end
end
