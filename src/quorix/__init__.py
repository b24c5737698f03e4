from .__core import *  # noqa: F401,F403
from .__core import __all__  # noqa: F401
