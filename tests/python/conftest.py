import pytest


@pytest.fixture(scope="session")
def probe():
    """Test hooks into the binding layer, installed by development builds only."""
    import quorix._probe

    return quorix._probe
